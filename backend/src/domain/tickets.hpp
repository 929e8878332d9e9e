// Tickets: creation from the tenant console (by hand) and from a chat conversation, with the
// ticket's serial number and the first entries of its processing log.
#pragma once

#include "db/database.hpp"
#include "domain/services.hpp"
#include "http/router.hpp"

#include <string>

namespace velmora::backend::domain {

// "TK" + the calendar day (of the service's zone) as yyyymmdd + the day's serial, at least four
// digits: TK202603050001. Takes the next serial of the tenant's day; call inside a write
// transaction.
std::string nextTicketNo(db::Database& db, const std::string& tenantId, TimePoint now, std::chrono::minutes zone);

// POST /tenant/tickets
void registerTicketRoutes(http::Router& router, Services& services);

}  // namespace velmora::backend::domain
