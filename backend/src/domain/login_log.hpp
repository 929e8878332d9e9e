// The sign-in and sign-out record of each user, and its paged list.
#pragma once

#include "domain/services.hpp"
#include "domain/users.hpp"
#include "http/router.hpp"

namespace velmora::backend::domain {

void recordLoginEvent(db::Database& db, const UserRecord& user, const char* operation,
                      const http::ApiRequest& request, TimePoint at);

// GET /user/login-logs
void registerLoginLogRoutes(http::Router& router, Services& services);

}  // namespace velmora::backend::domain
