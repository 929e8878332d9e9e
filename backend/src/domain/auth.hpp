// Signing in and out.
#pragma once

#include "domain/services.hpp"
#include "http/router.hpp"

namespace velmora::backend::domain {

// POST /login, POST /logout
void registerAuthRoutes(http::Router& router, Services& services);

}  // namespace velmora::backend::domain
