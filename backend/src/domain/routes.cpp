/*
 * Registers the routes of each domain module on one router, calling each module's registration
 * function in turn with the same Services.
 */
#include "domain/routes.hpp"

#include "domain/account.hpp"
#include "domain/auth.hpp"
#include "domain/geo.hpp"
#include "domain/login_log.hpp"
#include "domain/team.hpp"
#include "domain/tickets.hpp"
#include "domain/uploads.hpp"
#include "domain/visitors.hpp"
#include "domain/workspace.hpp"
#include "domain/verification.hpp"

namespace velmora::backend::domain {

// Modules are registered in the listed order, so this order decides which routes the router
// receives first.
void registerAllRoutes(http::Router& router, Services& services) {
  registerAuthRoutes(router, services);
  registerVerificationRoutes(router, services);
  registerAccountRoutes(router, services);
  registerLoginLogRoutes(router, services);
  registerWorkspaceRoutes(router, services);
  registerVisitorRoutes(router, services);
  registerTeamRoutes(router, services);
  registerUploadRoutes(router, services);
  registerTicketRoutes(router, services);
  registerGeoRoutes(router, services);
}

}  // namespace velmora::backend::domain
