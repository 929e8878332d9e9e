// Routes server notifications to the channel sockets of the users they concern. Sockets attach
// once they have authenticated; any thread may notify.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::backend::ws {

// What the hub needs of a socket: queue a text frame for sending (from any thread).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void deliver(std::shared_ptr<const std::string> frame) = 0;
};

class Hub {
 public:
  using ConnectionId = std::uint64_t;

  ConnectionId newConnectionId();

  // (Re)binds a socket to a user; a socket belongs to at most one user at a time.
  void attach(ConnectionId id, std::weak_ptr<Sink> sink, std::int64_t userId,
              std::optional<std::string> tenantId, int presence);
  void detach(ConnectionId id);
  // Keeps the hub's view of a user's presence current (it decides who gets tenant-wide events).
  void setPresence(std::int64_t userId, int presence);

  // Each returns the number of sockets the frame was handed to.
  std::size_t notifyUser(std::int64_t userId, std::string_view event, const nlohmann::json& data);
  // Every socket of the tenant's users whose presence counts as online (codes 1 to 4).
  std::size_t notifyTenantOnlineAgents(const std::string& tenantId, std::string_view event,
                                       const nlohmann::json& data);
  // The sockets of `users`, and, when `onlineOfTenant` is set, those of that tenant's online
  // users; a socket in both groups gets the frame once.
  std::size_t notifyAudience(const std::optional<std::string>& onlineOfTenant, const std::vector<std::int64_t>& users,
                             std::string_view event, const nlohmann::json& data);
  // Every socket of the tenant's users, whatever their presence (settings they all read).
  std::size_t notifyTenant(const std::string& tenantId, std::string_view event, const nlohmann::json& data);

  std::size_t connectionCount() const;

  static std::string notifyFrame(std::string_view event, const nlohmann::json& data);
  static bool isOnlinePresence(int code) { return code >= 1 && code <= 4; }

 private:
  struct Entry {
    std::weak_ptr<Sink> sink;
    std::int64_t userId;
    std::optional<std::string> tenantId;
  };
  template <class Pred>
  std::size_t deliverWhere(std::string_view event, const nlohmann::json& data, Pred pred);

  mutable std::mutex mutex_;
  ConnectionId nextId_ = 1;
  std::unordered_map<ConnectionId, Entry> connections_;
  std::unordered_map<std::int64_t, int> presence_;
};

}  // namespace velmora::backend::ws
