/*
 * Keeps a registry of authenticated channel sockets, keyed by connection id, together with each
 * attached user's presence, all under one mutex. Sessions call attach after sign-in and detach
 * when they end. The notify calls pick matching sockets under the lock, then hand one shared frame
 * to each Sink outside it. Sinks are held weakly, so a socket that has gone is skipped until its
 * detach removes it.
 */
#include "ws/hub.hpp"

#include <vector>

namespace velmora::backend::ws {

Hub::ConnectionId Hub::newConnectionId() {
  std::lock_guard lock(mutex_);
  // Ids count up from 1.
  return nextId_++;
}

void Hub::attach(ConnectionId id, std::weak_ptr<Sink> sink, std::int64_t userId,
                 std::optional<std::string> tenantId, int presence) {
  std::lock_guard lock(mutex_);
  // Assigning over an existing id rebinds that socket, and the user's presence takes the value
  // from the latest attach.
  connections_[id] = Entry{std::move(sink), userId, std::move(tenantId)};
  presence_[userId] = presence;
}

void Hub::detach(ConnectionId id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  auto userId = it->second.userId;
  connections_.erase(it);
  // Presence is forgotten only when the user's last socket leaves.
  for (const auto& [_, e] : connections_)
    if (e.userId == userId) return;
  presence_.erase(userId);
}

void Hub::setPresence(std::int64_t userId, int presence) {
  std::lock_guard lock(mutex_);
  // Users with no attached socket are ignored, so presence is tracked only while the hub can
  // deliver to them.
  if (auto it = presence_.find(userId); it != presence_.end()) it->second = presence;
}

std::string Hub::notifyFrame(std::string_view event, const nlohmann::json& data) {
  return nlohmann::json{{"type", "notify"}, {"event", event}, {"data", data}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class Pred>
std::size_t Hub::deliverWhere(std::string_view event, const nlohmann::json& data, Pred pred) {
  std::vector<std::shared_ptr<Sink>> targets;
  {
    std::lock_guard lock(mutex_);
    // pred runs with the mutex held, which lets the tenant predicates read presence_ under the
    // same lock.
    for (const auto& [_, e] : connections_)
      if (pred(e))
        if (auto s = e.sink.lock()) targets.push_back(std::move(s));
  }
  if (targets.empty()) return 0;
  // One serialisation shared by every socket; delivery happens outside the lock.
  auto frame = std::make_shared<const std::string>(notifyFrame(event, data));
  for (auto& s : targets) s->deliver(frame);
  return targets.size();
}

std::size_t Hub::notifyUser(std::int64_t userId, std::string_view event, const nlohmann::json& data) {
  return deliverWhere(event, data, [&](const Entry& e) { return e.userId == userId; });
}

std::size_t Hub::notifyTenantOnlineAgents(const std::string& tenantId, std::string_view event,
                                          const nlohmann::json& data) {
  return deliverWhere(event, data, [&](const Entry& e) {
    // A socket with no tenant never equals a tenant id, so it is excluded.
    if (e.tenantId != tenantId) return false;
    auto p = presence_.find(e.userId);
    return p != presence_.end() && isOnlinePresence(p->second);
  });
}

std::size_t Hub::notifyAudience(const std::optional<std::string>& onlineOfTenant,
                                const std::vector<std::int64_t>& users, std::string_view event,
                                const nlohmann::json& data) {
  return deliverWhere(event, data, [&](const Entry& e) {
    // Each connection is tested once, so a socket matching both groups still gets one frame.
    for (auto u : users)
      if (e.userId == u) return true;
    if (!onlineOfTenant || e.tenantId != *onlineOfTenant) return false;
    auto p = presence_.find(e.userId);
    return p != presence_.end() && isOnlinePresence(p->second);
  });
}

std::size_t Hub::notifyTenant(const std::string& tenantId, std::string_view event, const nlohmann::json& data) {
  return deliverWhere(event, data, [&](const Entry& e) { return e.tenantId == tenantId; });
}

std::size_t Hub::connectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

}  // namespace velmora::backend::ws
