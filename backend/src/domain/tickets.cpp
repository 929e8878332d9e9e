/*
 * Creates tickets for a tenant. readTicketInput checks and normalises the body without touching
 * the database. createTicket then applies the role rules, resolves the creator, and checks the
 * category, assignee and visitor against the tenant's rows before inserting the ticket with its
 * log entries. The lookups, the serial-number bump and the inserts all run in one transaction, so
 * the day's counter advances in the same transaction that writes the ticket.
 */
#include "domain/tickets.hpp"

#include "domain/chat.hpp"
#include "domain/users.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace velmora::backend::domain {

namespace {

using http::json;

// Length limits in UTF-8 characters, enforced through checkedText.
constexpr std::size_t kMaxTitleChars = 200;
constexpr std::size_t kMaxContentChars = 10000;
constexpr std::size_t kMaxTagsChars = 500;
constexpr std::size_t kMaxVisitorNameChars = 50;
// Stored as visitor_name when the session's or visitor record's name is empty.
constexpr const char* kNamelessVisitor = "访客";

// Allowed codes for priority and source; an empty value is replaced by medium or manual before the
// check.
constexpr std::array<std::string_view, 4> kPriorities = {"low", "medium", "high", "urgent"};
constexpr std::array<std::string_view, 6> kSources = {"chat", "form", "manual", "api", "phone", "email"};

// The first ticket of a tenant's day inserts serial 1. Each later one hits the (tenant_id, day)
// conflict and increments, and RETURNING hands back the new value in both cases, giving 1, 2, 3
// and so on.
constexpr const char* kBumpCounter =
    "INSERT INTO ticket_counters (tenant_id, day, last_serial) VALUES (?1, ?2, 1) "
    "ON CONFLICT (tenant_id, day) DO UPDATE SET last_serial = last_serial + 1 RETURNING last_serial";
constexpr const char* kCategoryOfTenant = "SELECT 1 FROM ticket_categories WHERE id = ?1 AND tenant_id = ?2";
// Only active agents or tenant administrators of the same tenant can be assigned; the row supplies
// the name to record.
constexpr const char* kAssignable =
    "SELECT real_name, username FROM users WHERE id = ?1 AND tenant_id = ?2 AND status = 'active' "
    "AND role IN ('agent', 'tenant_admin')";
constexpr const char* kVisitorOfTenant = "SELECT name FROM visitors WHERE visitor_id = ?1 AND tenant_id = ?2";
// Every ticket starts in status new, and ?16 fills both timestamps.
constexpr const char* kInsertTicket =
    "INSERT INTO tickets (tenant_id, ticket_no, title, content, status, priority, source, category_id, tags, "
    "assignee_id, assignee_name, creator_id, creator_name, visitor_id, visitor_name, session_id, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, 'new', ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?16)";
// Log entries written here are never internal notes (internal_note is 0).
constexpr const char* kInsertLog =
    "INSERT INTO ticket_logs (ticket_id, tenant_id, action, operator_id, operator_name, content, internal_note, "
    "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7)";

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& codes, const std::string& value) {
  for (auto c : codes)
    if (c == value) return true;
  return false;
}

// An id field: a JSON integer or a text of digits (select values may come as either). Absent,
// null and "" all mean no value.
std::optional<std::int64_t> optionalId(const http::JsonBody& body, const char* field) {
  const auto& raw = body.raw();
  auto it = raw.find(field);
  if (it == raw.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    // from_chars must consume the whole text and give a positive value. 12 passes, while 12a, 0,
    // -3 and a number beyond int64 all throw.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size() && v > 0) return v;
    throw http::badRequest(std::string("字段 ") + field + " 应为整数");
  }
  // Any other JSON type is left to optionalInt; zero and negative values are refused here as well.
  auto v = body.optionalInt(field);
  if (v && *v <= 0) throw http::badRequest(std::string("字段 ") + field + " 应为整数");
  return v;
}

// Counts characters, so a 200-character Chinese title passes even though it takes 600 bytes.
std::string checkedText(std::string value, std::size_t maxChars, const char* tooLong) {
  auto n = utf8Length(value);
  if (n == std::string::npos) throw http::badRequest("内容不是有效的 UTF-8 文本");
  if (n > maxChars) throw http::badRequest(tooLong);
  return value;
}

// "a, ,b,a," -> "a,b": pieces trimmed, empty and repeated ones dropped.
std::string normaliseTags(const std::string& joined) {
  std::vector<std::string> tags;
  std::size_t start = 0;
  // The <= lets the piece after the last comma be read. For a,b the loop reads a at 0, then b from
  // 2 up to the end at 3, and stops at start 4. An empty input yields one empty piece and returns
  // an empty string.
  while (start <= joined.size()) {
    auto comma = joined.find(',', start);
    if (comma == std::string::npos) comma = joined.size();
    std::string tag = trim(std::string_view(joined).substr(start, comma - start));
    // Duplicates are compared after trimming, so a and " a" are the same tag; a linear search
    // keeps the order of first occurrence.
    if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
    start = comma + 1;
  }
  std::string out;
  // Joins the tags with commas and no spaces.
  for (const auto& t : tags) out += (out.empty() ? "" : ",") + t;
  return out;
}

struct TicketInput {
  std::string title, content, priority, source, tags, visitorName;
  std::optional<std::int64_t> categoryId, assigneeId;
  std::optional<std::string> sessionId, visitorId;
};

// Everything that can be checked without the database, in the order of the form.
TicketInput readTicketInput(const http::JsonBody& body) {
  TicketInput in;
  // The title is trimmed before the length check, so surrounding spaces do not count; content is
  // stored untrimmed.
  in.title = checkedText(trim(body.optionalString("title").value_or("")), kMaxTitleChars, "工单标题不能超过200个字符");
  if (in.title.empty()) throw http::badRequest("请输入工单标题");
  in.content = checkedText(body.optionalString("content").value_or(""), kMaxContentChars, "问题描述不能超过10000个字符");
  in.priority = body.optionalString("priority").value_or("");
  if (in.priority.empty()) in.priority = "medium";
  if (!oneOf(kPriorities, in.priority)) throw http::badRequest("优先级无效");
  in.source = body.optionalString("source").value_or("");
  if (in.source.empty()) in.source = "manual";
  if (!oneOf(kSources, in.source)) throw http::badRequest("工单来源无效");
  in.categoryId = optionalId(body, "category_id");
  // Tags are normalised before the limit is applied, so dropped duplicates and spaces do not count
  // toward the 500 characters.
  in.tags = checkedText(normaliseTags(body.optionalString("tags").value_or("")), kMaxTagsChars, "标签总长度不能超过500个字符");
  in.assigneeId = optionalId(body, "assignee_id");
  (void)body.optionalString("assignee_name");  // the name is taken from the account, but must be text
  if (auto s = body.optionalString("session_id"); s && !s->empty()) in.sessionId = *s;
  if (auto v = body.optionalString("visitor_id"); v && !v->empty()) in.visitorId = *v;
  in.visitorName = checkedText(trim(body.optionalString("visitor_name").value_or("")), kMaxVisitorNameChars,
                               "访客名称不能超过50个字符");
  // This check comes last, so earlier field errors are reported first. A chat ticket without a
  // session is refused even for an administrator.
  if (in.source == "chat" && !in.sessionId) throw http::badRequest("缺少关联会话");
  return in;
}

std::string displayLabel(const std::string& realName, const std::string& username) {
  return realName.empty() ? username : realName;
}

void addLog(db::Database& db, std::int64_t ticketId, const std::string& tenantId, const char* action,
            std::int64_t operatorId, const std::string& operatorName, const std::string& content,
            const std::string& at) {
  db.prepare(kInsertLog).bindAll(ticketId, tenantId, action, operatorId, operatorName, content, at).run();
}

http::ApiResponse createTicket(http::RequestContext& ctx, Services& services) {
  const auto& me = ctx.me();
  const std::string& tenantId = *me.tenantId;
  TicketInput in = readTicketInput(ctx.body());
  // Agents create tickets from their conversations; the console's other forms are the
  // administrators'.
  bool admin = me.role == http::kRoleTenantAdmin;
  // Both role rules run before any database read.
  if (!admin && in.source != "chat") throw http::forbidden("坐席只能从会话创建工单");
  if (!admin && in.assigneeId) throw http::forbidden("只有管理员可以指定处理人");

  auto creator = findUserById(ctx.db, me.userId);
  // The token resolved to this user but the account row is gone, so the request is answered as an
  // expired sign-in with HTTP 401.
  if (!creator) throw http::ApiError(http::kUnauthorized, "登录已过期，请重新登录", 401);
  // The real name is preferred and the username is used when it is empty; the same rule names the
  // assignee.
  std::string creatorName = displayLabel(creator->realName, creator->username);
  auto now = services.clock.now();
  std::string at = formatTime(now);

  std::int64_t ticketId = 0;
  std::string ticketNo;
  {
    db::Transaction tx(ctx.db);
    // Ids from the body are checked against this tenant, so another tenant's category, user or
    // visitor reads as not found.
    if (in.categoryId) {
      auto s = ctx.db.prepare(kCategoryOfTenant);
      s.bindAll(*in.categoryId, tenantId);
      if (!s.step()) throw http::notFound("工单分类不存在");
    }
    std::string assigneeName;
    if (in.assigneeId) {
      auto s = ctx.db.prepare(kAssignable);
      s.bindAll(*in.assigneeId, tenantId);
      if (!s.step()) throw http::notFound("处理人不存在或已停用");
      assigneeName = displayLabel(s.getText(0), s.getText(1));
    }
    // The conversation decides the visitor; the body's visitor fields only have to agree.
    std::optional<std::string> visitorId = in.visitorId;
    std::string visitorName = in.visitorName;
    if (in.sessionId) {
      // A given session decides the visitor id and name. A visitor_id in the body must equal the
      // session's, and a visitor_name in the body is then ignored.
      auto session = requireSession(ctx.db, services, tenantId, *in.sessionId);
      if (in.visitorId && *in.visitorId != session.visitorId) throw http::badRequest("访客与会话不匹配");
      visitorId = session.visitorId;
      visitorName = session.visitorName.empty() ? kNamelessVisitor : session.visitorName;
    } else if (in.visitorId) {
      auto s = ctx.db.prepare(kVisitorOfTenant);
      s.bindAll(*in.visitorId, tenantId);
      if (!s.step()) throw http::notFound("访客不存在");
      visitorName = s.getText(0).empty() ? kNamelessVisitor : s.getText(0);
    }

    // Taken only after every lookup has succeeded, so a refused request throws before the counter
    // is bumped.
    ticketNo = nextTicketNo(ctx.db, tenantId, now, services.rules.dateZoneOffset);
    ctx.db.prepare(kInsertTicket)
        .bindAll(tenantId, ticketNo, in.title, in.content, in.priority, in.source, in.categoryId, in.tags,
                 in.assigneeId, assigneeName, me.userId, creatorName, visitorId, visitorName, in.sessionId, at)
        .run();
    ticketId = ctx.db.lastInsertId();
    // The text of the create entry depends on whether the ticket came from chat. An assignment
    // made at creation adds a second, assign entry with the same timestamp.
    addLog(ctx.db, ticketId, tenantId, "create", me.userId, creatorName,
           in.source == "chat" ? "从在线会话创建工单" : "创建工单", at);
    if (in.assigneeId) addLog(ctx.db, ticketId, tenantId, "assign", me.userId, creatorName, "指派给 " + assigneeName, at);
    tx.commit();
  }
  return http::ok({{"ticket_id", ticketId}, {"ticket_no", ticketNo}});
}

}  // namespace

std::string nextTicketNo(db::Database& db, const std::string& tenantId, TimePoint now, std::chrono::minutes zone) {
  // Adding the zone offset before formatting gives the local calendar day. The first ten
  // characters are the date part, which loses its dashes to become yyyymmdd.
  std::string day = formatTime(now + zone).substr(0, 10);  // "2026-03-05" in the zone
  day.erase(std::remove(day.begin(), day.end(), '-'), day.end());
  auto s = db.prepare(kBumpCounter);
  s.bindAll(tenantId, day);
  s.step();
  char serial[24];
  // %04lld pads to four digits but does not truncate: serial 7 gives 0007, while serial 12345
  // stays 12345.
  std::snprintf(serial, sizeof serial, "%04lld", static_cast<long long>(s.getInt(0)));
  return "TK" + day + serial;
}

void registerTicketRoutes(http::Router& router, Services& services) {
  // Open to any user of the tenant; createTicket applies the finer role rules.
  router.add("POST", "/tenant/tickets", http::Access::tenantUser(),
             [&services](http::RequestContext& ctx) { return createTicket(ctx, services); });
}

}  // namespace velmora::backend::domain
