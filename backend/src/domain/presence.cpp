/*
 * Stores and announces a user's presence code. storePresence updates the users row inside the
 * caller's transaction. announcePresence, run after commit, records the code in the hub and
 * notifies the user's sockets.
 */
#include "domain/presence.hpp"

#include "ws/hub.hpp"

namespace velmora::backend::domain {

namespace {

// Rows already at the code are skipped, so changes() is 1 only when the user exists and the code
// actually differs.
constexpr const char* kUpdatePresence =
    "UPDATE users SET online_status = ?2, updated_at = ?3 WHERE id = ?1 AND online_status <> ?2";

struct PresenceName {
  int code;
  const char* name;
};
constexpr PresenceName kPresenceNames[] = {
    {0, "离线"}, {1, "在线"}, {2, "忙碌"}, {3, "离开"}, {4, "小休"}, {5, "隐身"},
};

}  // namespace

// The bounds match the six codes listed in kPresenceNames.
bool isPresenceCode(std::int64_t code) { return code >= 0 && code <= 5; }

http::json presenceTable() {
  http::json list = http::json::array();
  for (const auto& p : kPresenceNames) list.push_back({{"code", p.code}, {"name", p.name}});
  return list;
}

bool storePresence(db::Database& db, Services& services, std::int64_t userId, int code) {
  db.prepare(kUpdatePresence).bindAll(userId, code, formatTime(services.clock.now())).run();
  return db.changes() == 1;
}

void announcePresence(Services& services, std::int64_t userId, int code) {
  services.hub.setPresence(userId, code);
  services.hub.notifyUser(userId, "agent_status_changed", {{"user_id", userId}, {"status", code}});
}

}  // namespace velmora::backend::domain
