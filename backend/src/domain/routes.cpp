#include "domain/routes.hpp"

#include "domain/account.hpp"
#include "domain/auth.hpp"
#include "domain/login_log.hpp"
#include "domain/verification.hpp"

namespace velmora::backend::domain {

void registerAllRoutes(http::Router& router, Services& services) {
  registerAuthRoutes(router, services);
  registerVerificationRoutes(router, services);
  registerAccountRoutes(router, services);
  registerLoginLogRoutes(router, services);
  // Workspace, visitor and robot modules register theirs here as they arrive.
}

}  // namespace velmora::backend::domain
