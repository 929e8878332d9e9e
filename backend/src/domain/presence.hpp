// Agent presence codes 0 to 5, stored per user and announced to the user's sockets.
#pragma once

#include "domain/services.hpp"
#include "http/api.hpp"

#include <cstdint>

namespace velmora::backend::domain {

inline constexpr int kPresenceOffline = 0;
inline constexpr int kPresenceOnline = 1;

bool isPresenceCode(std::int64_t code);
// [{code, name}] in code order.
http::json presenceTable();
// Writes the presence; true when it changed.
bool storePresence(db::Database& db, Services& services, std::int64_t userId, int code);
// Tells the hub and the user's sockets (agent_status_changed). Call after the commit.
void announcePresence(Services& services, std::int64_t userId, int code);

}  // namespace velmora::backend::domain
