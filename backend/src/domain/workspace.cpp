/*
 * Serves the agent workbench for tenant users: dashboard counts and seven-day trends, paging
 * through one's own or waiting sessions, accepting, closing and transferring sessions, reading and
 * marking messages, sending agent messages, and showing a visitor card. Each state change runs in
 * a transaction that rereads the session through requireSession, changes the SessionRow, and calls
 * appendMessage with the message or a system note. After the commit, the note and session are
 * published to an Audience. Queries are scoped to the caller's tenant, and day boundaries follow
 * the service's configured zone offset rather than UTC.
 */
#include "domain/workspace.hpp"

#include "domain/chat.hpp"
#include "domain/uploads.hpp"
#include "domain/users.hpp"
#include "util/text.hpp"

#include <chrono>

namespace velmora::backend::domain {

namespace {

using http::json;

// The page size for session lists when the client gives none.
constexpr int kSessionPage = 30;
constexpr int kNewestMessagePage = 50;
constexpr int kTrendDays = 7;
constexpr std::size_t kMaxTransferNote = 200;


// Serving counts this agent's sessions with status 1. The waiting count below spans the whole
// tenant and counts only status 0 rows with queued_at set; status 0 rows without it are left out.
constexpr const char* kCountServing =
    "SELECT COUNT(*) FROM chat_sessions WHERE tenant_id = ?1 AND agent_id = ?2 AND serve_status = 1";
constexpr const char* kCountAcceptedSince =
    "SELECT COUNT(*) FROM chat_sessions WHERE tenant_id = ?1 AND agent_id = ?2 AND accepted_at >= ?3";
constexpr const char* kCountClosedSince =
    "SELECT COUNT(*) FROM chat_sessions WHERE tenant_id = ?1 AND agent_id = ?2 AND closed_at >= ?3";
constexpr const char* kCountWaiting =
    "SELECT COUNT(*) FROM chat_sessions WHERE tenant_id = ?1 AND serve_status = 0 AND queued_at IS NOT NULL";
// Per calendar day of the service's zone (`?4` shifts UTC to it, e.g. '+480 minutes').
constexpr const char* kAcceptedPerDay =
    "SELECT substr(datetime(accepted_at, ?4), 1, 10), COUNT(*) FROM chat_sessions "
    "WHERE tenant_id = ?1 AND agent_id = ?2 AND accepted_at >= ?3 GROUP BY 1 ORDER BY 1";
constexpr const char* kClosedPerDay =
    "SELECT substr(datetime(closed_at, ?4), 1, 10), COUNT(*) FROM chat_sessions "
    "WHERE tenant_id = ?1 AND agent_id = ?2 AND closed_at >= ?3 GROUP BY 1 ORDER BY 1";

constexpr const char* kVisitorCard =
    "SELECT v.visitor_id, v.name, v.phone, v.ip, v.device, v.current_source, v.first_visit_at, "
    "(SELECT COUNT(*) FROM chat_sessions c WHERE c.visitor_id = v.visitor_id) "
    "FROM visitors v WHERE v.visitor_id = ?1";
constexpr const char* kMarkRead =
    "UPDATE chat_sessions SET unread_count = 0, last_read_msg_id = last_msg_id WHERE session_id = ?1";
constexpr const char* kTransferTarget =
    "SELECT id FROM users WHERE id = ?1 AND tenant_id = ?2 AND status = 'active' AND role IN ('agent','tenant_admin')";

// Dereferences the optional tenant id without checking it. Every route here is registered with
// Access::tenantUser(), and the handlers depend on that for a tenant to be present.
const std::string& tenantOf(const http::RequestContext& ctx) { return *ctx.me().tenantId; }

// Falls back to a generic agent label when the user no longer exists, and to the username when the
// real name is blank.
std::string displayName(db::Database& db, std::int64_t userId) {
  auto u = findUserById(db, userId);
  if (!u) return "客服";
  return u->realName.empty() ? u->username : u->realName;
}

// Midnight of today in the service's zone, as UTC text.
TimePoint dayStart(TimePoint now, std::chrono::minutes zone) {
  auto local = std::chrono::floor<std::chrono::days>(now + zone);
  return local - zone;
}

// For example, +480 becomes "480 minutes", an SQLite datetime modifier.
std::string zoneModifier(std::chrono::minutes zone) { return std::to_string(zone.count()) + " minutes"; }

// Binds only the parameters given, so each SQL must number its placeholders to match: tenant ?1,
// user ?2, since ?3. COUNT always returns one row, so step's result is not checked.
std::int64_t countOf(db::Database& db, const char* sql, const std::string& tenant, std::optional<std::int64_t> user,
                     std::optional<std::string> since) {
  auto s = db.prepare(sql);
  s.bind(1, tenant);
  if (user) s.bind(2, *user);
  if (since) s.bind(3, *since);
  s.step();
  return s.getInt(0);
}

http::ApiResponse dashboard(http::RequestContext& ctx, Services& services) {
  const auto& me = ctx.me();
  // Local midnight as UTC text. The >= comparisons in the count queries order correctly only
  // because the stored times use the same formatTime format.
  std::string today = formatTime(dayStart(services.clock.now(), services.rules.dateZoneOffset));
  return http::ok({{"active_sessions", countOf(ctx.db, kCountServing, tenantOf(ctx), me.userId, std::nullopt)},
                   {"today_sessions", countOf(ctx.db, kCountAcceptedSince, tenantOf(ctx), me.userId, today)},
                   {"pending_sessions", countOf(ctx.db, kCountWaiting, tenantOf(ctx), std::nullopt, std::nullopt)},
                   {"today_closed", countOf(ctx.db, kCountClosedSince, tenantOf(ctx), me.userId, today)}});
}

http::ApiResponse dashboardTrends(http::RequestContext& ctx, Services& services) {
  auto zone = services.rules.dateZoneOffset;
  // Local midnight six days back, so the seven days end with today.
  auto first = dayStart(services.clock.now(), zone) - std::chrono::days(kTrendDays - 1);
  std::vector<std::string> days;  // "2026-01-02" in the zone
  // Adding the zone back before formatting gives the local calendar date, the same date the SQL
  // derives with zoneModifier. This keeps the map keys and the day list aligned.
  for (int i = 0; i < kTrendDays; ++i) days.push_back(formatTime(first + zone + std::chrono::days(i)).substr(0, 10));
  auto perDay = [&](const char* sql) {
    std::map<std::string, std::int64_t> counts;
    auto s = ctx.db.prepare(sql);
    s.bindAll(tenantOf(ctx), ctx.me().userId, formatTime(first), zoneModifier(zone));
    while (s.step()) counts[s.getText(0)] = s.getInt(1);
    json list = json::array();
    // Days without rows count 0, so both series always have seven entries matching dates.
    for (const auto& d : days) list.push_back(counts.count(d) ? counts[d] : 0);
    return list;
  };
  json dates = json::array();
  for (const auto& d : days) dates.push_back(d.substr(5));  // "01-02"
  return http::ok({{"dates", dates}, {"session_trends", perDay(kAcceptedPerDay)}, {"closed_trends", perDay(kClosedPerDay)}});
}

http::ApiResponse listSessions(http::RequestContext& ctx, Services& services) {
  auto& q = ctx.query();
  std::string status = q.get("status").value_or("my");
  if (status != "my" && status != "pending") throw http::badRequest("参数 status 应为 my 或 pending");
  // Version 0 asks for the first page. Later pages pass the version returned by the previous call.
  std::int64_t cursor = q.getInt("version", 0, 0, INT64_MAX);
  int pageSize = static_cast<int>(q.getInt("page_size", kSessionPage, 1, 100));

  std::optional<std::int64_t> servingAgent;
  // "pending" passes no agent, which leaves the selection of waiting sessions to listSessionPage.
  if (status == "my") servingAgent = ctx.me().userId;
  // Fetches one row more than asked to learn whether another page exists without a count query.
  // With page_size 30, up to 31 rows come back; a 31st row sets has_more, and the 30th row's
  // version becomes the next cursor.
  auto rows = listSessionPage(ctx.db, services, tenantOf(ctx), servingAgent, cursor, pageSize + 1);
  bool hasMore = static_cast<int>(rows.size()) > pageSize;
  if (hasMore) rows.pop_back();

  json list = json::array();
  std::int64_t next = 0;
  for (const auto& row : rows) {
    list.push_back(sessionJson(row));
    next = row.version;
  }
  // Version 0 on the last page tells the client there is nothing further to fetch.
  return http::ok({{"list", std::move(list)}, {"version", hasMore ? next : 0}, {"has_more", hasMore}});
}

NewMessage systemNote(std::string text) {
  NewMessage m;
  m.sendType = kSendSystem;
  m.content = std::move(text);
  return m;
}

http::ApiResponse accept(http::RequestContext& ctx, Services& services) {
  const auto& me = ctx.me();
  SessionRow session;
  MessageRow note;
  {
    db::Transaction tx(ctx.db);
    session = requireSession(ctx.db, services, tenantOf(ctx), ctx.param("session_id"));
    if (session.serveStatus == kServeEnded) throw http::ApiError(http::kConflict, "会话已结束");
    if (session.serveStatus == kServeHuman) {
      // Accepting again by the serving agent returns ok without a new note or publish. If another
      // agent serves the session, the request is a conflict.
      if (session.agentId == me.userId) return http::ok();
      throw http::ApiError(http::kConflict, "会话已被其他坐席接入");
    }
    // Taking over a robot or queued session clears queuedAt, so the session drops out of the
    // tenant's waiting count.
    session.serveStatus = kServeHuman;
    session.serveType = 1;
    session.agentId = me.userId;
    session.acceptedAt = formatTime(services.clock.now());
    session.queuedAt.reset();
    note = appendMessage(ctx.db, services, session, systemNote("客服 " + displayName(ctx.db, me.userId) + " 已接入会话"));
    tx.commit();
  }
  publishMessage(services, audienceOf(session), note);
  // The others' waiting lists lose the row; the accepting agent's list gains it.
  Audience everyone = audienceOf(session);
  // Widening the audience to the tenant's online users lets their waiting lists drop the row.
  everyone.onlineOfTenant = session.tenantId;
  publishSession(services, everyone, session);
  return http::ok();
}

http::ApiResponse closeSession(http::RequestContext& ctx, Services& services) {
  const auto& me = ctx.me();
  SessionRow session;
  MessageRow note;
  Audience before;
  {
    db::Transaction tx(ctx.db);
    session = requireSession(ctx.db, services, tenantOf(ctx), ctx.param("session_id"));
    if (session.serveStatus == kServeEnded) throw http::ApiError(http::kConflict, "会话已结束");
    // A tenant admin may close any open session. An agent may close its own session or one that no
    // human serves.
    if (session.serveStatus == kServeHuman && session.agentId != me.userId && me.role != http::kRoleTenantAdmin)
      throw http::forbidden("该会话由其他坐席接待");
    // The audience is taken before the status changes, so those who followed the open session hear
    // that it closed.
    before = audienceOf(session);
    session.serveStatus = kServeEnded;
    session.closedAt = formatTime(services.clock.now());
    session.queuedAt.reset();
    note = appendMessage(ctx.db, services, session, systemNote("会话已结束"));
    tx.commit();
  }
  // The closer is added because an admin closing someone else's session may not be in that
  // audience.
  before.add(me.userId);
  publishMessage(services, before, note);
  publishSession(services, before, session);
  return http::ok();
}

http::ApiResponse transfer(http::RequestContext& ctx, Services& services) {
  const auto& me = ctx.me();
  const auto& body = ctx.body();
  std::int64_t target = body.requireInt("to_user_id");
  std::string note = trim(body.optionalString("note").value_or(""));
  // utf8Length returns npos for invalid UTF-8. The limit is 200 characters, not bytes.
  if (utf8Length(note) == std::string::npos || utf8Length(note) > kMaxTransferNote)
    throw http::badRequest("备注不能超过200个字符");

  SessionRow session;
  MessageRow notice;
  std::optional<std::int64_t> previous;
  {
    db::Transaction tx(ctx.db);
    session = requireSession(ctx.db, services, tenantOf(ctx), ctx.param("session_id"));
    {
      // The target must be an active agent or tenant admin of the same tenant. This is checked
      // before the session's state, so a bad target is reported first.
      auto s = ctx.db.prepare(kTransferTarget);
      s.bindAll(target, tenantOf(ctx));
      if (!s.step()) throw http::notFound("目标坐席不存在或已停用");
    }
    if (session.serveStatus == kServeEnded) throw http::ApiError(http::kConflict, "会话已结束");
    if (session.serveStatus != kServeHuman) throw http::ApiError(http::kConflict, "会话尚未接入，请先接入");
    if (session.agentId != me.userId && me.role != http::kRoleTenantAdmin) throw http::forbidden("该会话由其他坐席接待");
    // A transfer to the agent already serving is refused.
    if (session.agentId == target) throw http::badRequest("该坐席已在接待此会话");
    previous = session.agentId;
    // value_or falls back to the caller if the session has no agent recorded.
    std::string text = "会话已由 " + displayName(ctx.db, previous.value_or(me.userId)) + " 转接给 " +
                       displayName(ctx.db, target);
    if (!note.empty()) text += "（备注：" + note + "）";
    session.agentId = target;
    // Resetting acceptedAt makes the session count in the new agent's accepted-today figure.
    session.acceptedAt = formatTime(services.clock.now());
    notice = appendMessage(ctx.db, services, session, systemNote(std::move(text)));
    tx.commit();
  }
  // audienceOf now includes the new agent. The previous agent and the caller are added so their
  // lists drop or update the row.
  Audience concerned = audienceOf(session);  // the new agent
  if (previous) concerned.add(*previous);
  concerned.add(me.userId);
  publishMessage(services, concerned, notice);
  publishSession(services, concerned, session);
  return http::ok();
}

http::ApiResponse sessionMessages(http::RequestContext& ctx, Services& services) {
  auto session = requireSession(ctx.db, services, tenantOf(ctx), ctx.param("session_id"));
  auto& q = ctx.query();
  std::optional<std::int64_t> before;
  if (auto v = q.get("last_id"); v && !v->empty()) before = q.getInt("last_id", 0, 1, INT64_MAX);
  // The first load defaults to the newest 50 messages, while older pages fetched with last_id
  // default to 20.
  int limit = before ? static_cast<int>(q.getInt("page_size", 20, 1, 100))
                     : static_cast<int>(q.getInt("page_size", kNewestMessagePage, 1, 100));
  json list = json::array();
  for (const auto& m : listMessages(ctx.db, session.sessionId, before, std::nullopt, limit)) list.push_back(messageJson(m));
  return http::ok({{"list", std::move(list)}});
}

http::ApiResponse markRead(http::RequestContext& ctx, Services& services) {
  const auto& me = ctx.me();
  SessionRow session;
  {
    db::Transaction tx(ctx.db);
    session = requireSession(ctx.db, services, tenantOf(ctx), ctx.param("session_id"));
    // Read marks are the serving agent's; the workbench ignores this refusal when it comes
    // with HTTP 403 (an agent looking at a session it does not serve).
    if (session.serveStatus != kServeHuman || session.agentId != me.userId)
      throw http::ApiError(http::kForbidden, "只能标记自己接待的会话", 403);
    // Nothing is unread, so the write and the publish are skipped.
    if (session.unreadCount == 0 && session.lastReadMsgId == session.lastMsgId) return http::ok();
    ctx.db.prepare(kMarkRead).bindAll(session.sessionId).run();
    tx.commit();
  }
  // The in-memory row is set to match the UPDATE, so the pushed state shows zero unread without a
  // re-read.
  session.unreadCount = 0;
  session.lastReadMsgId = session.lastMsgId;
  // Only the marking agent's own views need the new read state.
  Audience mine;
  mine.add(me.userId);
  publishSession(services, mine, session);
  return http::ok();
}

// Accepts either a type name or its numeric code. A missing or null value means text, and anything
// else outside the four types is refused.
int readMsgType(const http::JsonBody& body) {
  const auto& raw = body.raw();
  auto it = raw.find("msg_type");
  if (it == raw.end() || it->is_null()) return kMsgText;
  if (it->is_string()) {
    std::string v = it->get<std::string>();
    if (v == "text") return kMsgText;
    if (v == "image") return kMsgImage;
    if (v == "file") return kMsgFile;
    if (v == "video") return kMsgVideo;
    throw http::badRequest("不支持的消息类型");
  }
  auto n = body.requireInt("msg_type");
  if (n != kMsgText && n != kMsgImage && n != kMsgFile && n != kMsgVideo) throw http::badRequest("不支持的消息类型");
  return static_cast<int>(n);
}

http::ApiResponse sendMessage(http::RequestContext& ctx, Services& services) {
  const auto& me = ctx.me();
  const auto& body = ctx.body();
  std::string sessionId = body.requireString("session_id");
  NewMessage m;
  m.sendType = kSendAgent;
  m.senderId = me.userId;
  m.msgType = readMsgType(body);
  // Content is optional for media, but text messages must not be blank.
  m.content = body.optionalString("content").value_or("");
  auto length = utf8Length(m.content);
  if (length == std::string::npos) throw http::badRequest("消息内容不是有效的 UTF-8 文本");
  if (length > kMaxMessageChars) throw http::badRequest("消息内容不能超过5000个字符");
  if (m.msgType == kMsgText && trim(m.content).empty()) throw http::badRequest("消息内容不能为空");

  SessionRow session;
  MessageRow stored;
  {
    db::Transaction tx(ctx.db);
    session = requireSession(ctx.db, services, tenantOf(ctx), sessionId);
    if (m.msgType != kMsgText) {
      // Media comes from this tenant's own uploads; the stored name and size are the truth.
      auto fileUrl = body.optionalString("file_url").value_or("");
      // file_url must name one of this tenant's uploads. The file name and size come from that
      // record, not from the client.
      auto file = findTenantUpload(ctx.db, tenantOf(ctx), fileUrl);
      if (!file) throw http::badRequest("文件不存在，请重新上传");
      m.fileUrl = fileUrl;
      m.fileName = file->fileName;
      m.fileSize = file->fileSize;
    }
    // The order of checks decides which refusal wins: an ended session first, then one not served
    // by a human, then one served by someone else.
    if (session.serveStatus == kServeEnded) throw http::ApiError(http::kConflict, "会话已结束");
    if (session.serveStatus != kServeHuman) throw http::forbidden("请先接入该会话");
    if (session.agentId != me.userId) throw http::forbidden("该会话由其他坐席接待");
    stored = appendMessage(ctx.db, services, session, std::move(m));
    tx.commit();
  }
  publishMessage(services, audienceOf(session), stored);
  publishSession(services, audienceOf(session), session);
  return http::ok(messageJson(stored));
}

http::ApiResponse visitorCard(http::RequestContext& ctx, Services& services) {
  auto sessionId = ctx.query().get("session_id");
  if (!sessionId || sessionId->empty()) throw http::badRequest("缺少参数 session_id");
  auto session = requireSession(ctx.db, services, tenantOf(ctx), *sessionId);
  auto s = ctx.db.prepare(kVisitorCard);
  s.bindAll(session.visitorId);
  if (!s.step()) throw http::notFound("访客不存在");
  return http::ok({{"visitor_id", s.getText(0)},
                   {"name", s.getText(1)},
                   {"phone", s.getText(2)},
                   {"ip", s.getText(3)},
                   {"device", s.getText(4)},
                   {"current_source", s.getText(5)},
                   {"first_visit_at", s.getText(6)},
                   {"total_sessions", s.getInt(7)},
                   {"is_online", session.visitorOnline}});
}

}  // namespace

void registerWorkspaceRoutes(http::Router& router, Services& services) {
  // Adapts a plain handler function into a route handler that holds services by reference, so
  // services must outlive the router.
  auto bind = [&services](http::ApiResponse (*fn)(http::RequestContext&, Services&)) {
    return [fn, &services](http::RequestContext& ctx) { return fn(ctx, services); };
  };
  // Every workbench route requires a signed-in tenant user.
  auto staff = http::Access::tenantUser();
  router.add("GET", "/user/dashboard", staff, bind(dashboard));
  router.add("GET", "/user/dashboard/trends", staff, bind(dashboardTrends));
  router.add("GET", "/user/sessions", staff, bind(listSessions));
  router.add("PUT", "/user/sessions/{session_id}/accept", staff, bind(accept));
  router.add("PUT", "/user/sessions/{session_id}/close", staff, bind(closeSession));
  router.add("PUT", "/user/sessions/{session_id}/transfer", staff, bind(transfer));
  router.add("GET", "/user/sessions/{session_id}/messages", staff, bind(sessionMessages));
  router.add("PUT", "/user/sessions/{session_id}/read", staff, bind(markRead));
  router.add("POST", "/user/messages", staff, bind(sendMessage));
  router.add("GET", "/user/visitor-card", staff, bind(visitorCard));
}

}  // namespace velmora::backend::domain
