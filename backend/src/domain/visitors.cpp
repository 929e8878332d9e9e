/*
 * Implements the visitor side of the chat: opening or resuming a session with an active tenant,
 * posting text messages, and reading a session's messages. A visitor is identified by a bearer
 * token of which only the SHA-256 hex is stored, and every message route resolves that token and
 * treats other visitors' sessions as not found. Writes run inside a transaction, and the pushes to
 * agents through publishMessage and publishSession happen after the commit. Two rate limiters,
 * shared by the routes, cap new sessions per peer address and messages per session.
 */
#include "domain/visitors.hpp"

#include "domain/chat.hpp"
#include "domain/robot.hpp"
#include "util/ids.hpp"
#include "util/rate_limit.hpp"
#include "util/text.hpp"

#include <memory>

namespace velmora::backend::domain {

namespace {

using http::json;

// The name is limited in characters, while phone, source and device are limited in bytes. Source
// and device are cut to fit rather than refused.
constexpr std::size_t kMaxNameChars = 50;
constexpr std::size_t kMaxPhoneBytes = 20;
constexpr std::size_t kMaxSourceBytes = 500;
constexpr std::size_t kMaxDeviceBytes = 255;
constexpr int kNewestPage = 50;
// last_visit_at is written at most once per this interval for each visitor, which keeps polling
// reads from writing on every request.
constexpr auto kVisitTouchInterval = std::chrono::seconds(30);

constexpr const char* kTenantActive = "SELECT 1 FROM tenants WHERE tenant_id = ?1 AND status = 'active'";
constexpr const char* kVisitorByToken = "SELECT visitor_id, tenant_id FROM visitors WHERE token_hash = ?1";
constexpr const char* kInsertVisitor =
    "INSERT INTO visitors (visitor_id, tenant_id, name, phone, ip, device, current_source, token_hash, first_visit_at, "
    "last_visit_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)";
// An empty name, phone or source keeps the stored value, so a returning visitor who sends none
// keeps the old one. ip, device and last_visit_at are always overwritten.
constexpr const char* kUpdateVisitor =
    "UPDATE visitors SET name = CASE WHEN ?2 = '' THEN name ELSE ?2 END, "
    "phone = CASE WHEN ?3 = '' THEN phone ELSE ?3 END, ip = ?4, device = ?5, "
    "current_source = CASE WHEN ?6 = '' THEN current_source ELSE ?6 END, last_visit_at = ?7 WHERE visitor_id = ?1";
// The last_visit_at < ?3 guard makes the update a no-op when the visitor was already touched
// within the interval, for example 10 s ago.
constexpr const char* kTouchVisitor =
    "UPDATE visitors SET last_visit_at = ?2 WHERE visitor_id = ?1 AND last_visit_at < ?3";
// Serve status 0 or 1 counts as open. If several sessions are open, the newest by created_at wins.
constexpr const char* kOpenSessionOf =
    "SELECT session_id FROM chat_sessions WHERE visitor_id = ?1 AND serve_status IN (0, 1) ORDER BY created_at DESC LIMIT 1";
constexpr const char* kInsertSession =
    "INSERT INTO chat_sessions (session_id, tenant_id, visitor_id, serve_status, serve_type, version, source, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, 0, 0, ?4, ?5, ?6, ?6)";

struct Visitor {
  std::string visitorId;
  std::string tenantId;
};

// A missing, empty or over-256-byte token yields nullopt rather than an error, so openSession can
// treat the request as a first visit. The lookup goes by hash, and the tenant comes from the
// stored row, not from the request.
std::optional<Visitor> visitorOf(db::Database& db, const http::ApiRequest& req) {
  std::string token = http::bearerToken(req.header("authorization"));
  if (token.empty() || token.size() > 256) return std::nullopt;
  auto s = db.prepare(kVisitorByToken);
  s.bindAll(sha256Hex(token));
  if (!s.step()) return std::nullopt;
  return Visitor{s.getText(0), s.getText(1)};
}

Visitor requireVisitor(db::Database& db, const http::ApiRequest& req) {
  auto v = visitorOf(db, req);
  if (!v) throw http::ApiError(http::kUnauthorized, "访客身份无效，请重新发起会话", 401);
  return *v;
}

// The visitor's own session; any other is as unknown as a missing one.
SessionRow requireOwnSession(db::Database& db, const Services& services, const Visitor& v, const std::string& sessionId) {
  auto s = findSession(db, services, sessionId);
  if (!s || s->visitorId != v.visitorId) throw http::notFound("会话不存在");
  return *s;
}

void touchVisitor(db::Database& db, const Services& services, const std::string& visitorId) {
  auto now = services.clock.now();
  db.prepare(kTouchVisitor).bindAll(visitorId, formatTime(now), formatTime(now - kVisitTouchInterval)).run();
}

// A missing field reads as empty. Invalid UTF-8 (npos from utf8Length) and text over maxChars get
// the same message.
std::string optionalText(const http::JsonBody& body, const char* field, std::size_t maxChars, const char* message) {
  std::string v = trim(body.optionalString(field).value_or(""));
  auto n = utf8Length(v);
  if (n == std::string::npos || n > maxChars) throw http::badRequest(message);
  return v;
}

// Empty text passes, which keeps the phone optional. Only digits, '+', '-' and spaces are allowed:
// "+86 138-0000" passes, while "(010)" fails.
bool isPhoneText(std::string_view s) {
  if (s.size() > kMaxPhoneBytes) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == ' ')) return false;
  return true;
}

json messageList(const std::vector<MessageRow>& rows) {
  json list = json::array();
  for (const auto& m : rows) list.push_back(messageJson(m));
  return list;
}

// Each limiter uses one 60-second window with its count taken from Rules. A single instance is
// built at route registration and shared by the handlers through a shared_ptr, so counts persist
// across requests.
struct Limiters {
  explicit Limiters(const Rules& r)
      : sessionsPerAddress(r.visitorSessionsPerMinute, std::chrono::seconds(60)),
        messagesPerSession(r.visitorMessagesPerMinute, std::chrono::seconds(60)) {}
  RateLimiter sessionsPerAddress;
  RateLimiter messagesPerSession;
};

// When allow refuses, the number of seconds it writes into wait is reported to the caller.
void limit(RateLimiter& limiter, const std::string& key, const Services& services) {
  int wait = 0;
  if (!limiter.allow(key, services.clock.now(), &wait))
    throw http::ApiError(http::kTooManyRequests, "操作过于频繁，请 " + std::to_string(wait) + " 秒后再试");
}

http::ApiResponse openSession(http::RequestContext& ctx, Services& services, Limiters& limits) {
  const auto& body = ctx.body();
  std::string tenantId = body.requireString("tenant_id");
  std::string name = optionalText(body, "name", kMaxNameChars, "访客名称不能超过50个字符");
  std::string phone = trim(body.optionalString("phone").value_or(""));
  if (!isPhoneText(phone)) throw http::badRequest("请输入正确的电话号码");
  std::string source = truncateUtf8(trim(body.optionalString("source").value_or("")), kMaxSourceBytes);
  std::string device = truncateUtf8(ctx.request.header("user-agent"), kMaxDeviceBytes);

  {
    // The tenant check runs before the rate limiter, so requests naming an unknown or inactive
    // tenant do not use up the address's quota.
    auto s = ctx.db.prepare(kTenantActive);
    s.bindAll(tenantId);
    if (!s.step()) throw http::notFound("企业不存在或已停用");
  }
  // The limit is keyed on the peer IP, so visitors behind one address share a quota. Resumed
  // sessions count as well, because the limit is applied before the returning-visitor check.
  limit(limits.sessionsPerAddress, ctx.request.peerIp, services);

  std::string now = formatTime(services.clock.now());
  std::string token;
  std::string visitorId;
  SessionRow session;
  std::vector<MessageRow> greeting;
  {
    db::Transaction tx(ctx.db);
    // A token that belongs to another tenant's visitor is treated as absent: the visitor gets a
    // fresh id and token for this tenant, and the other row is left untouched.
    auto returning = visitorOf(ctx.db, ctx.request);
    if (returning && returning->tenantId == tenantId) {
      visitorId = returning->visitorId;
      // A returning visitor keeps its token. Only the hash is stored, so the raw value is read
      // back from the request header.
      token = http::bearerToken(ctx.request.header("authorization"));
      ctx.db.prepare(kUpdateVisitor).bindAll(visitorId, name, phone, ctx.request.peerIp, device, source, now).run();
      auto open = ctx.db.prepare(kOpenSessionOf);
      open.bindAll(visitorId);
      if (open.step()) {
        // A visitor has one open conversation at a time: coming back resumes it.
        session = *findSession(ctx.db, services, open.getText(0));
        // Resuming returns early with the newest page of the existing conversation, with no
        // greeting, no new session and no publish.
        greeting = listMessages(ctx.db, session.sessionId, std::nullopt, std::nullopt, kNewestPage);
        tx.commit();
        return http::ok({{"session_id", session.sessionId},
                         {"visitor_id", visitorId},
                         {"token", token},
                         {"status", session.serveStatus},
                         {"messages", messageList(greeting)}});
      }
    } else {
      visitorId = newUuid();
      token = randomToken(32);
      ctx.db.prepare(kInsertVisitor)
          .bindAll(visitorId, tenantId, name, phone, ctx.request.peerIp, device, source, sha256Hex(token), now)
          .run();
    }
    // A returning visitor with no open session also ends up here, getting a new session under its
    // existing id and token.
    std::string sessionId = newUuid();
    // nextVersion stamps the new session with the version that the workspace's session list pages
    // by.
    ctx.db.prepare(kInsertSession).bindAll(sessionId, tenantId, visitorId, nextVersion(ctx.db), source, now).run();
    session = *findSession(ctx.db, services, sessionId);

    auto robot = loadRobotConfig(ctx.db, tenantId);
    NewMessage hello;
    // With the robot enabled, the session is left to the robot with its welcome, or
    // kDefaultWelcome when that is empty; it is not queued.
    if (robot && robot->enabled) {
      hello.sendType = kSendRobot;
      hello.content = robot->welcome.empty() ? kDefaultWelcome : robot->welcome;
      greeting.push_back(appendMessage(ctx.db, services, session, std::move(hello)));
    } else {
      // Without a robot the session goes straight to the agents' queue.
      hello.sendType = kSendSystem;
      hello.content = kQueuedNotice;
      greeting.push_back(appendMessage(ctx.db, services, session, std::move(hello)));
      queueSession(ctx.db, services, session);
    }
    tx.commit();
  }
  // Published only after the commit, so listeners never hear of a session that was rolled back.
  publishSession(services, audienceOf(session), session);
  return http::ok({{"session_id", session.sessionId},
                   {"visitor_id", visitorId},
                   {"token", token},
                   {"status", session.serveStatus},
                   {"messages", messageList(greeting)}});
}

http::ApiResponse readMessages(http::RequestContext& ctx, Services& services) {
  auto visitor = requireVisitor(ctx.db, ctx.request);
  auto session = requireOwnSession(ctx.db, services, visitor, ctx.param("session_id"));
  auto& q = ctx.query();
  std::optional<std::int64_t> after, before;
  // after_id may be 0, while last_id must be at least 1. A blank value counts as absent, and both
  // parameters may be given together.
  if (auto v = q.get("after_id"); v && !v->empty()) after = q.getInt("after_id", 0, 0, INT64_MAX);
  if (auto v = q.get("last_id"); v && !v->empty()) before = q.getInt("last_id", 0, 1, INT64_MAX);
  // The page size defaults to 50 and is bounded 1 to 100, as the arguments pass them.
  int limit = static_cast<int>(q.getInt("page_size", kNewestPage, 1, 100));
  touchVisitor(ctx.db, services, visitor.visitorId);
  return http::ok({{"session_id", session.sessionId},
                   {"status", session.serveStatus},
                   {"list", messageList(listMessages(ctx.db, session.sessionId, before, after, limit))}});
}

http::ApiResponse postMessage(http::RequestContext& ctx, Services& services, Limiters& limits) {
  auto visitor = requireVisitor(ctx.db, ctx.request);
  const auto& body = ctx.body();
  // An absent msg_type is accepted as text. Any other type is refused, since visitors cannot send
  // media.
  if (auto type = body.optionalInt("msg_type"); type && *type != kMsgText) throw http::badRequest("访客只能发送文本消息");
  std::string content = body.requireString("content");
  // Invalid UTF-8 is refused first. Then whitespace-only content is refused, and finally content
  // over kMaxMessageChars characters, counted as characters rather than bytes.
  auto length = utf8Length(content);
  if (length == std::string::npos) throw http::badRequest("消息内容不是有效的 UTF-8 文本");
  if (trim(content).empty()) throw http::badRequest("消息内容不能为空");
  if (length > kMaxMessageChars) throw http::badRequest("消息内容不能超过5000个字符");

  std::string sessionId = ctx.param("session_id");
  // Ownership is checked before the limiter, so posting to an unknown session or to someone else's
  // does not use up that session's message quota.
  requireOwnSession(ctx.db, services, visitor, sessionId);
  // Keyed on the session id, so each of a visitor's sessions has its own quota.
  limit(limits.messagesPerSession, sessionId, services);

  SessionRow session;
  std::vector<MessageRow> written;
  {
    db::Transaction tx(ctx.db);
    // Read again inside the transaction, so the status checks below see the current row.
    session = requireOwnSession(ctx.db, services, visitor, sessionId);
    if (session.serveStatus == kServeEnded) throw http::ApiError(http::kConflict, "会话已结束，请重新发起会话");
    NewMessage m;
    m.sendType = kSendVisitor;
    m.content = content;
    written.push_back(appendMessage(ctx.db, services, session, std::move(m)));
    touchVisitor(ctx.db, services, visitor.visitorId);
    // The robot answers only while it serves the session and the session is not waiting. If its
    // config is gone or disabled, the session goes to the agents' queue instead.
    if (session.serveStatus == kServeRobot && !session.waiting()) {
      auto robot = loadRobotConfig(ctx.db, session.tenantId);
      if (robot && robot->enabled) {
        auto turn = robotAnswer(ctx.db, services, session, *robot, content);
        written.insert(written.end(), turn.replies.begin(), turn.replies.end());
      } else {
        queueSession(ctx.db, services, session);  // the robot was switched off meanwhile
      }
    }
    tx.commit();
  }
  auto to = audienceOf(session);
  // Every written message is published in order, the visitor's first and then any replies,
  // followed by the session state once.
  for (const auto& m : written) publishMessage(services, to, m);
  publishSession(services, to, session);

  // written.front() is always the visitor's own message. Whatever follows it is the robot's turn,
  // which is returned under replies.
  json answer = messageJson(written.front());
  answer["status"] = session.serveStatus;
  answer["replies"] = messageList(std::vector<MessageRow>(written.begin() + 1, written.end()));
  return http::ok(std::move(answer));
}

}  // namespace

void registerVisitorRoutes(http::Router& router, Services& services) {
  // One Limiters instance serves both POST routes, so their counts live as long as the router's
  // handlers.
  auto limits = std::make_shared<Limiters>(services.rules);
  router.add("POST", "/visitor/session", http::Access::open(),
             [&services, limits](http::RequestContext& ctx) { return openSession(ctx, services, *limits); });
  router.add("GET", "/visitor/messages/{session_id}", http::Access::open(),
             [&services](http::RequestContext& ctx) { return readMessages(ctx, services); });
  router.add("POST", "/visitor/messages/{session_id}", http::Access::open(),
             [&services, limits](http::RequestContext& ctx) { return postMessage(ctx, services, *limits); });
}

}  // namespace velmora::backend::domain
