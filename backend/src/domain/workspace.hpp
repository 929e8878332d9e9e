// The agent's workspace: figures and trends, the session lists, accept, transfer, close, the
// messages with their read marks, sending, and the visitor card.
#pragma once

#include "domain/services.hpp"
#include "http/router.hpp"

namespace velmora::backend::domain {

// GET /user/dashboard, /user/dashboard/trends, /user/sessions, /user/sessions/{id}/messages,
// /user/visitor-card; PUT /user/sessions/{id}/accept, close, transfer, read; POST /user/messages
void registerWorkspaceRoutes(http::Router& router, Services& services);

}  // namespace velmora::backend::domain
