/*
 * Reads and writes chat sessions and messages, and turns them into the JSON and notifications the
 * rest of the domain sends. Every session read joins the visitor row and works out the visitor's
 * online flag against a cutoff taken from the clock. Each save stamps the session with a new value
 * of a counter shared by all sessions, so the agents' lists, ordered by that value, show the
 * latest change first and page by it. appendMessage inserts the message and then saves the session
 * through saveSession. The publish functions pick an Audience from the session and hand the event
 * to the hub.
 */
#include "domain/chat.hpp"

#include "util/text.hpp"
#include "ws/hub.hpp"

#include <algorithm>

namespace velmora::backend::domain {

namespace {

// ?2 is the time after which a visitor's last call counts as online.
#define VELMORA_SESSION_COLUMNS                                                                            \
  "SELECT s.session_id, s.tenant_id, s.visitor_id, s.agent_id, s.serve_status, s.serve_type, "               \
  "s.robot_unknown_count, s.last_msg_id, s.last_msg_content, s.last_read_msg_id, s.unread_count, s.msg_count, " \
  "s.version, s.queued_at, s.created_at, s.updated_at, s.accepted_at, s.closed_at, v.name, v.phone, "         \
  "v.last_visit_at >= ?2 FROM chat_sessions s JOIN visitors v ON v.visitor_id = s.visitor_id "
// Every query built on the column list binds the online cutoff as ?2, even the one that selects by
// session id alone.
constexpr const char* kSelectSession = VELMORA_SESSION_COLUMNS "WHERE s.session_id = ?1";
// The agents' lists, one statement per shape so that each walks its index backwards and stops.
constexpr const char* kMineFirst = VELMORA_SESSION_COLUMNS
    "WHERE s.tenant_id = ?1 AND s.agent_id = ?3 AND s.serve_status = 1 ORDER BY s.version DESC LIMIT ?4";
constexpr const char* kMineAfter = VELMORA_SESSION_COLUMNS
    "WHERE s.tenant_id = ?1 AND s.agent_id = ?3 AND s.serve_status = 1 AND s.version < ?5 "
    "ORDER BY s.version DESC LIMIT ?4";
constexpr const char* kWaitingFirst = VELMORA_SESSION_COLUMNS
    "WHERE s.tenant_id = ?1 AND s.serve_status = 0 AND s.queued_at IS NOT NULL ORDER BY s.version DESC LIMIT ?4";
constexpr const char* kWaitingAfter = VELMORA_SESSION_COLUMNS
    "WHERE s.tenant_id = ?1 AND s.serve_status = 0 AND s.queued_at IS NOT NULL AND s.version < ?5 "
    "ORDER BY s.version DESC LIMIT ?4";
#undef VELMORA_SESSION_COLUMNS

// The maximum spans every tenant's sessions; an empty table yields 1.
constexpr const char* kNextVersion = "SELECT COALESCE(MAX(version), 0) + 1 FROM chat_sessions";

constexpr const char* kSaveSession =
    "UPDATE chat_sessions SET agent_id = ?2, serve_status = ?3, serve_type = ?4, robot_unknown_count = ?5, "
    "last_msg_id = ?6, last_msg_content = ?7, last_read_msg_id = ?8, unread_count = ?9, msg_count = ?10, "
    "version = ?11, queued_at = ?12, updated_at = ?13, accepted_at = ?14, closed_at = ?15 WHERE session_id = ?1";

constexpr const char* kInsertMessage =
    "INSERT INTO chat_messages (session_id, tenant_id, send_type, sender_id, msg_type, content, file_url, "
    "file_name, file_size, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

#define VELMORA_MESSAGE_COLUMNS \
  "SELECT id, session_id, send_type, sender_id, msg_type, content, file_url, file_name, file_size, created_at " \
  "FROM chat_messages "
constexpr const char* kNewestMessages = VELMORA_MESSAGE_COLUMNS "WHERE session_id = ?1 ORDER BY id DESC LIMIT ?2";
constexpr const char* kMessagesBefore =
    VELMORA_MESSAGE_COLUMNS "WHERE session_id = ?1 AND id < ?2 ORDER BY id DESC LIMIT ?3";
constexpr const char* kMessagesAfter =
    VELMORA_MESSAGE_COLUMNS "WHERE session_id = ?1 AND id > ?2 ORDER BY id ASC LIMIT ?3";
#undef VELMORA_MESSAGE_COLUMNS

constexpr std::size_t kPreviewBytes = 200;

// Column indexes follow the order of the message column list, so changing one means changing the
// other.
MessageRow readMessage(const db::Statement& s) {
  MessageRow m;
  m.id = s.getInt(0);
  m.sessionId = s.getText(1);
  m.sendType = static_cast<int>(s.getInt(2));
  m.senderId = s.getOptionalInt(3);
  m.msgType = static_cast<int>(s.getInt(4));
  m.content = s.getText(5);
  m.fileUrl = s.getText(6);
  m.fileName = s.getText(7);
  m.fileSize = s.getInt(8);
  m.createdAt = s.getText(9);
  return m;
}

// An absent id becomes JSON null rather than being left out of the object.
http::json optionalId(const std::optional<std::int64_t>& v) { return v ? http::json(*v) : http::json(nullptr); }

// Indexes 0 to 20 follow the session column list. Index 20 is the comparison of last_visit_at with
// the cutoff, which comes back as 0 or 1.
SessionRow readSession(const db::Statement& s) {
  SessionRow r;
  r.sessionId = s.getText(0);
  r.tenantId = s.getText(1);
  r.visitorId = s.getText(2);
  r.agentId = s.getOptionalInt(3);
  r.serveStatus = static_cast<int>(s.getInt(4));
  r.serveType = static_cast<int>(s.getInt(5));
  r.robotUnknownCount = static_cast<int>(s.getInt(6));
  r.lastMsgId = s.getOptionalInt(7);
  r.lastMsgContent = s.getText(8);
  r.lastReadMsgId = s.getOptionalInt(9);
  r.unreadCount = static_cast<int>(s.getInt(10));
  r.msgCount = static_cast<int>(s.getInt(11));
  r.version = s.getInt(12);
  r.queuedAt = s.getOptionalText(13);
  r.createdAt = s.getText(14);
  r.updatedAt = s.getText(15);
  r.acceptedAt = s.getOptionalText(16);
  r.closedAt = s.getOptionalText(17);
  r.visitorName = s.getText(18);
  r.visitorPhone = s.getText(19);
  r.visitorOnline = s.getInt(20) != 0;
  return r;
}

// A visitor counts as online when last_visit_at is at or after now minus the rule's window. This
// value is bound as ?2 in every session query.
std::string onlineCutoff(const Services& services) {
  return formatTime(services.clock.now() - services.rules.visitorOnlineWindow);
}

}  // namespace

std::optional<SessionRow> findSession(db::Database& db, const Services& services, const std::string& sessionId) {
  auto s = db.prepare(kSelectSession);
  s.bindAll(sessionId, onlineCutoff(services));
  if (!s.step()) return std::nullopt;
  return readSession(s);
}

std::vector<SessionRow> listSessionPage(db::Database& db, const Services& services, const std::string& tenantId,
                                        std::optional<std::int64_t> servingAgent, std::int64_t beforeVersion, int limit) {
  // The four statements share numbered parameters: ?1 tenant, ?2 cutoff, ?3 agent, ?4 limit, ?5
  // cursor. The agent and cursor are bound only for the statements that use them, and a
  // beforeVersion of 0 picks a first-page statement. Example: a page with versions 90, 85 and 70
  // at limit 3 is followed by a call with beforeVersion 70, which returns rows below 70.
  const char* sql = servingAgent ? (beforeVersion ? kMineAfter : kMineFirst)
                                 : (beforeVersion ? kWaitingAfter : kWaitingFirst);
  auto s = db.prepare(sql);
  s.bind(1, tenantId);
  s.bind(2, onlineCutoff(services));
  if (servingAgent) s.bind(3, *servingAgent);
  s.bind(4, limit);
  if (beforeVersion) s.bind(5, beforeVersion);
  std::vector<SessionRow> out;
  while (s.step()) out.push_back(readSession(s));
  return out;
}

SessionRow requireSession(db::Database& db, const Services& services, const std::string& tenantId,
                          const std::string& sessionId) {
  auto s = findSession(db, services, sessionId);
  if (!s || s->tenantId != tenantId) throw http::notFound("会话不存在");
  return *s;
}

std::int64_t nextVersion(db::Database& db) {
  auto s = db.prepare(kNextVersion);
  // An aggregate with no GROUP BY always yields one row, so the step result is not checked.
  s.step();
  return s.getInt(0);
}

void saveSession(db::Database& db, const Services& services, SessionRow& r) {
  // The version and update time are set on the caller's row, so that same row can be published
  // afterwards with the values just stored. Only the state fields are written; tenant, visitor,
  // creation time and the joined visitor fields stay as they were read.
  r.version = nextVersion(db);
  r.updatedAt = formatTime(services.clock.now());
  db.prepare(kSaveSession)
      .bindAll(r.sessionId, r.agentId, r.serveStatus, r.serveType, r.robotUnknownCount, r.lastMsgId, r.lastMsgContent,
               r.lastReadMsgId, r.unreadCount, r.msgCount, r.version, r.queuedAt, r.updatedAt, r.acceptedAt,
               r.closedAt)
      .run();
}

MessageRow appendMessage(db::Database& db, const Services& services, SessionRow& session, NewMessage n) {
  MessageRow m;
  m.sessionId = session.sessionId;
  m.sendType = n.sendType;
  m.senderId = n.senderId;
  m.msgType = n.msgType;
  m.content = std::move(n.content);
  m.fileUrl = std::move(n.fileUrl);
  m.fileName = std::move(n.fileName);
  m.fileSize = n.fileSize;
  m.createdAt = formatTime(services.clock.now());
  db.prepare(kInsertMessage)
      .bindAll(m.sessionId, session.tenantId, m.sendType, m.senderId, m.msgType, m.content, m.fileUrl, m.fileName,
               m.fileSize, m.createdAt)
      .run();
  m.id = db.lastInsertId();

  // Example: a session with msgCount 4 and unreadCount 1 that receives a visitor text ends with 5
  // and 2. An agent or robot message raises msgCount alone. The save then gives the session a new
  // version, which moves it to the top of the lists.
  session.lastMsgId = m.id;
  session.lastMsgContent = previewOf(m);
  session.msgCount += 1;
  if (m.sendType == kSendVisitor) session.unreadCount += 1;
  saveSession(db, services, session);
  return m;
}

std::vector<MessageRow> listMessages(db::Database& db, const std::string& sessionId, std::optional<std::int64_t> beforeId,
                                     std::optional<std::int64_t> afterId, int limit) {
  std::vector<MessageRow> out;
  // afterId wins over beforeId when both are given. Its query already runs oldest first, so its
  // rows are returned as read.
  if (afterId) {
    auto s = db.prepare(kMessagesAfter);
    s.bindAll(sessionId, *afterId, limit);
    while (s.step()) out.push_back(readMessage(s));
    return out;
  }
  // These queries read newest first so that LIMIT keeps the newest rows, and the reverse then puts
  // them oldest first. Example with ids 1 to 10 and limit 3: no cursor reads 10, 9, 8 and returns
  // 8, 9, 10; beforeId 8 returns 5, 6, 7.
  auto s = beforeId ? db.prepare(kMessagesBefore) : db.prepare(kNewestMessages);
  if (beforeId)
    s.bindAll(sessionId, *beforeId, limit);
  else
    s.bindAll(sessionId, limit);
  while (s.step()) out.push_back(readMessage(s));
  std::reverse(out.begin(), out.end());
  return out;
}

std::string previewOf(const MessageRow& m) {
  // Any message with text, including a media message that has text, previews that text. Only media
  // messages with empty content fall to the labels below, and every type other than image and
  // video shows the file name.
  if (m.msgType == kMsgText || !m.content.empty()) return truncateUtf8(m.content, kPreviewBytes);
  switch (m.msgType) {
    case kMsgImage: return "[图片]";
    case kMsgVideo: return "[视频]";
    default: return truncateUtf8("[文件] " + m.fileName, kPreviewBytes);
  }
}

http::json sessionJson(const SessionRow& s) {
  return http::json{{"session_id", s.sessionId},
                    {"visitor_id", s.visitorId},
                    {"visitor_name", s.visitorName},
                    {"visitor_phone", s.visitorPhone},
                    {"is_online", s.visitorOnline},
                    {"serve_status", s.serveStatus},
                    {"serve_type", s.serveType},
                    {"agent_id", optionalId(s.agentId)},
                    {"unread_count", s.unreadCount},
                    {"last_msg_id", optionalId(s.lastMsgId)},
                    {"last_msg_content", s.lastMsgContent},
                    {"last_read_msg_id", optionalId(s.lastReadMsgId)},
                    {"msg_count", s.msgCount},
                    {"waiting", s.waiting()},
                    {"created_at", s.createdAt},
                    {"updated_at", s.updatedAt}};
}

// The update form calls the serve status "status" and leaves out serve type, message count and
// creation time.
http::json sessionUpdateJson(const SessionRow& s) {
  return http::json{{"session_id", s.sessionId},
                    {"status", s.serveStatus},
                    {"unread_count", s.unreadCount},
                    {"last_msg_id", optionalId(s.lastMsgId)},
                    {"last_msg_content", s.lastMsgContent},
                    {"last_read_msg_id", optionalId(s.lastReadMsgId)},
                    {"updated_at", s.updatedAt},
                    {"visitor_id", s.visitorId},
                    {"visitor_name", s.visitorName},
                    {"visitor_phone", s.visitorPhone},
                    {"is_online", s.visitorOnline},
                    {"agent_id", optionalId(s.agentId)},
                    {"waiting", s.waiting()}};
}

http::json messageJson(const MessageRow& m) {
  return http::json{{"id", m.id},
                    {"msg_id", m.id},
                    {"session_id", m.sessionId},
                    {"send_type", m.sendType},
                    {"sender_id", optionalId(m.senderId)},
                    {"msg_type", m.msgType},
                    {"content", m.content},
                    {"file_url", m.fileUrl},
                    {"file_name", m.fileName},
                    {"file_size", m.fileSize},
                    {"created_at", m.createdAt},
                    {"send_time", m.createdAt}};
}

// A linear search keeps the list free of duplicates; audienceOf adds at most one user.
void Audience::add(std::int64_t userId) {
  if (std::find(users.begin(), users.end(), userId) == users.end()) users.push_back(userId);
}

Audience audienceOf(const SessionRow& s) {
  Audience a;
  // The agent is told only while the session is not in robot status, so an ended session still
  // reaches its agent. A waiting session also reaches every online user of its tenant. Example:
  // status 0 with queuedAt set and no agent gives a tenant-only audience, while status 0 without
  // queuedAt gives an empty one.
  if (s.agentId && s.serveStatus != kServeRobot) a.add(*s.agentId);
  if (s.waiting()) a.onlineOfTenant = s.tenantId;
  return a;
}

void publishMessage(Services& services, const Audience& to, const MessageRow& m) {
  // An empty audience sends nothing, so robot-served sessions produce no traffic.
  if (to.empty()) return;
  services.hub.notifyAudience(to.onlineOfTenant, to.users, "message_receive", messageJson(m));
}

void publishSession(Services& services, const Audience& to, const SessionRow& s) {
  if (to.empty()) return;
  services.hub.notifyAudience(to.onlineOfTenant, to.users, "session_update", sessionUpdateJson(s));
}

}  // namespace velmora::backend::domain
