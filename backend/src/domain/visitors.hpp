// The public visitor API: a visitor opens a session with a tenant (and gets a token that only
// reaches that visitor's own sessions), sends messages and reads the session's messages. The
// robot answers while it serves the session; otherwise the agents hear of every message.
#pragma once

#include "domain/services.hpp"
#include "http/router.hpp"

namespace velmora::backend::domain {

// POST /visitor/session; GET and POST /visitor/messages/{session_id}
void registerVisitorRoutes(http::Router& router, Services& services);

}  // namespace velmora::backend::domain
