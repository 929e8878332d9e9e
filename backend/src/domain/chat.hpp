// Chat sessions and their messages as stored, in the JSON forms the agents and visitors read,
// and the notifications that keep the agents' lists right after every change.
#pragma once

#include "domain/services.hpp"
#include "http/api.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::backend::domain {

// Serve status.
inline constexpr int kServeRobot = 0;  // the robot serves, or the session waits (queued)
inline constexpr int kServeHuman = 1;
inline constexpr int kServeEnded = 2;
// Sender type.
inline constexpr int kSendSystem = 0;
inline constexpr int kSendVisitor = 1;
inline constexpr int kSendAgent = 2;
inline constexpr int kSendRobot = 3;
// Content type.
inline constexpr int kMsgText = 1;
inline constexpr int kMsgImage = 2;
inline constexpr int kMsgFile = 4;
inline constexpr int kMsgVideo = 5;

inline constexpr std::size_t kMaxMessageChars = 5000;

struct SessionRow {
  std::string sessionId;
  std::string tenantId;
  std::string visitorId;
  std::optional<std::int64_t> agentId;
  int serveStatus = kServeRobot;
  int serveType = 0;
  int robotUnknownCount = 0;
  std::optional<std::int64_t> lastMsgId;
  std::string lastMsgContent;
  std::optional<std::int64_t> lastReadMsgId;
  int unreadCount = 0;
  int msgCount = 0;
  std::int64_t version = 0;
  std::optional<std::string> queuedAt;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> acceptedAt;
  std::optional<std::string> closedAt;
  // Of the visitor.
  std::string visitorName;
  std::string visitorPhone;
  bool visitorOnline = false;

  bool waiting() const { return serveStatus == kServeRobot && queuedAt.has_value(); }
};

struct MessageRow {
  std::int64_t id = 0;
  std::string sessionId;
  int sendType = kSendSystem;
  std::optional<std::int64_t> senderId;
  int msgType = kMsgText;
  std::string content;
  std::string fileUrl;
  std::string fileName;
  std::int64_t fileSize = 0;
  std::string createdAt;
};

struct NewMessage {
  int sendType = kSendSystem;
  std::optional<std::int64_t> senderId;
  int msgType = kMsgText;
  std::string content;
  std::string fileUrl;
  std::string fileName;
  std::int64_t fileSize = 0;
};

// The session with its visitor, whatever its tenant (callers check the tenant).
std::optional<SessionRow> findSession(db::Database& db, const Services& services, const std::string& sessionId);
// A page of an agent's list, newest change first: the sessions `servingAgent` serves, or (when
// it is empty) the tenant's waiting ones; `beforeVersion` 0 for the first page.
std::vector<SessionRow> listSessionPage(db::Database& db, const Services& services, const std::string& tenantId,
                                        std::optional<std::int64_t> servingAgent, std::int64_t beforeVersion, int limit);
// The session of `tenantId`, or a 404 refusal: a foreign session is as unknown as a missing one.
SessionRow requireSession(db::Database& db, const Services& services, const std::string& tenantId,
                          const std::string& sessionId);

// The next value of the service-wide change counter (inside a write transaction).
std::int64_t nextVersion(db::Database& db);
// Writes the session's state fields back with a new version and update time.
void saveSession(db::Database& db, const Services& services, SessionRow& session);
// Stores a message and brings the session's last message, counts, version and time along.
MessageRow appendMessage(db::Database& db, const Services& services, SessionRow& session, NewMessage message);

// A page of messages, oldest first: the newest `limit`, or the `limit` before `beforeId`, or
// (for visitors polling) up to `limit` after `afterId`.
std::vector<MessageRow> listMessages(db::Database& db, const std::string& sessionId, std::optional<std::int64_t> beforeId,
                                     std::optional<std::int64_t> afterId, int limit);

http::json sessionJson(const SessionRow& s);
http::json sessionUpdateJson(const SessionRow& s);
// One form everywhere: `id` and `msg_id` carry the same integer, `created_at` and `send_time`
// the same time, in lists, notifications and the send answer alike.
http::json messageJson(const MessageRow& m);
// "[图片]" etc. for a media message without text; the preview of the session list.
std::string previewOf(const MessageRow& m);

// Who hears about a session: its serving agent, or, while it waits, every online user of the
// tenant. A robot-served session concerns nobody yet.
struct Audience {
  std::optional<std::string> onlineOfTenant;
  std::vector<std::int64_t> users;
  void add(std::int64_t userId);
  bool empty() const { return !onlineOfTenant && users.empty(); }
};
Audience audienceOf(const SessionRow& s);

// Call after the commit.
void publishMessage(Services& services, const Audience& to, const MessageRow& m);
void publishSession(Services& services, const Audience& to, const SessionRow& s);

}  // namespace velmora::backend::domain
