// What the workspace reads of the tenant's settings and people: the quick replies (with their
// upkeep, which tells every socket of the tenant to drop its cached copy) and the accounts.
#pragma once

#include "domain/services.hpp"
#include "http/router.hpp"

namespace velmora::backend::domain {

// GET /tenant/replies (every user of the tenant); POST /tenant/replies, PUT and DELETE
// /tenant/replies/{id} (tenant administrators); GET /tenant/users
void registerTeamRoutes(http::Router& router, Services& services);

}  // namespace velmora::backend::domain
