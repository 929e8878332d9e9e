// The caller's own account: registration and password reset by SMS code, the current user,
// profile, username check, password change and presence.
#pragma once

#include "domain/services.hpp"
#include "http/router.hpp"

namespace velmora::backend::domain {

// POST /register, /forgot-password, /reset-password; GET /current-user; PUT /user/profile;
// GET /user/check-username; POST /user/change-password; GET and POST /user/online-status
void registerAccountRoutes(http::Router& router, Services& services);

}  // namespace velmora::backend::domain
