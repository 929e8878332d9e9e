/*
 * Serves a tenant's quick replies and user list over HTTP, with every query scoped to the caller's
 * tenant id. Each handler reads and validates the request, runs SQL prepared from the constants
 * below on the request's database, and answers through http::ok; validation failures throw the
 * http error helpers. The three handlers that change replies each end by pushing an invalidation
 * to the tenant's sockets through the hub, once the database change has succeeded.
 * registerTeamRoutes binds each handler to the shared Services and to an access rule.
 */
#include "domain/team.hpp"

#include "util/text.hpp"
#include "ws/hub.hpp"

#include <array>

namespace velmora::backend::domain {

namespace {

using http::json;

// Accepted values for a reply's category; readReply compares the input against each and rejects
// anything else.
constexpr std::array<const char*, 5> kCategories = {"greeting", "faq", "transfer", "farewell", "other"};
// Both limits are counted in UTF-8 characters through utf8Length, not in bytes.
constexpr std::size_t kMaxTitleChars = 100;
constexpr std::size_t kMaxReplyChars = 2000;

constexpr const char* kCountReplies = "SELECT COUNT(*) FROM quick_replies WHERE tenant_id = ?1";
// Pages are ordered by sort_order, then id, so rows with equal sort_order keep a stable order from
// page to page.
constexpr const char* kListReplies =
    "SELECT id, title, category, content, sort_order, created_at, updated_at FROM quick_replies WHERE tenant_id = ?1 "
    "ORDER BY sort_order, id LIMIT ?2 OFFSET ?3";
// ?5 fills both timestamps, and sort_order starts at 0.
constexpr const char* kInsertReply =
    "INSERT INTO quick_replies (tenant_id, title, category, content, sort_order, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?5)";
// The tenant condition makes another tenant's id match no row, which the caller reports as not
// found.
constexpr const char* kUpdateReply =
    "UPDATE quick_replies SET title = ?3, category = ?4, content = ?5, updated_at = ?6 WHERE id = ?1 AND tenant_id = ?2";
constexpr const char* kDeleteReply = "DELETE FROM quick_replies WHERE id = ?1 AND tenant_id = ?2";
// Per-tenant cap on the number of replies, read by createReply.
constexpr const char* kReplyLimit = "SELECT max_replies FROM tenants WHERE tenant_id = ?1";

// An empty ?2 turns the status filter off, so one statement serves both the filtered list and the
// full list.
constexpr const char* kListUsers =
    "SELECT id, username, real_name, role, status, online_status FROM users WHERE tenant_id = ?1 "
    "AND (?2 = '' OR status = ?2) ORDER BY id";

const std::string& tenantOf(const http::RequestContext& ctx) { return *ctx.me().tenantId; }

// Parses the {id} path segment as a non-negative decimal. A non-digit, an empty text or a value
// that would overflow is answered as a missing reply, not as a bad request.
std::int64_t idParam(const http::RequestContext& ctx) {
  const auto& text = ctx.param("id");
  std::int64_t id = 0;
  for (char c : text) {
    // The bound is checked before multiplying: once id exceeds (INT64_MAX - 9) / 10, id * 10 + 9
    // could pass INT64_MAX.
    if (c < '0' || c > '9' || id > (INT64_MAX - 9) / 10) throw http::notFound("话术不存在");
    id = id * 10 + (c - '0');
  }
  if (text.empty()) throw http::notFound("话术不存在");
  return id;
}

http::ApiResponse listReplies(http::RequestContext& ctx, Services&) {
  auto& q = ctx.query();
  // The offset is (page - 1) * pageSize. For example, page 3 with page_size 100 skips 200 rows;
  // the caps keep that product in range.
  auto page = q.getInt("page", 1, 1, 100000);
  auto pageSize = q.getInt("page_size", 100, 1, 200);
  json list = json::array();
  auto s = ctx.db.prepare(kListReplies);
  s.bindAll(tenantOf(ctx), pageSize, (page - 1) * pageSize);
  while (s.step())
    list.push_back({{"id", s.getInt(0)},
                    {"title", s.getText(1)},
                    {"category", s.getText(2)},
                    {"content", s.getText(3)},
                    {"sort_order", s.getInt(4)},
                    {"created_at", s.getText(5)},
                    {"updated_at", s.getText(6)}});
  // total counts all of the tenant's replies, whatever page was asked for.
  auto c = ctx.db.prepare(kCountReplies);
  c.bindAll(tenantOf(ctx));
  c.step();
  return http::ok({{"list", std::move(list)}, {"total", c.getInt(0)}});
}

struct ReplyInput {
  std::string title, category, content;
};

// title and category are trimmed, while content is kept as sent but must not be blank once
// trimmed. A missing or blank category falls back to faq.
ReplyInput readReply(const http::JsonBody& body) {
  ReplyInput in{trim(body.requireString("title")), trim(body.optionalString("category").value_or("faq")),
                body.requireString("content")};
  if (in.title.empty()) throw http::badRequest("请输入标题");
  // npos from utf8Length marks invalid UTF-8, which is rejected with the same message as an
  // over-long title.
  if (utf8Length(in.title) == std::string::npos || utf8Length(in.title) > kMaxTitleChars)
    throw http::badRequest("标题不能超过100个字符");
  if (trim(in.content).empty()) throw http::badRequest("请输入内容");
  if (utf8Length(in.content) == std::string::npos || utf8Length(in.content) > kMaxReplyChars)
    throw http::badRequest("内容不能超过2000个字符");
  if (in.category.empty()) in.category = "faq";
  bool known = false;
  for (auto c : kCategories) known = known || in.category == c;
  if (!known) throw http::badRequest("分类无效");
  return in;
}

// Sends the event to every socket of the tenant through the hub; the payload carries only the
// tenant id.
void invalidateReplies(Services& services, const std::string& tenantId) {
  services.hub.notifyTenant(tenantId, "quick_reply_invalidated", json{{"tenant_id", tenantId}});
}

http::ApiResponse createReply(http::RequestContext& ctx, Services& services) {
  auto in = readReply(ctx.body());
  std::int64_t id = 0;
  {
    // The cap, the count and the insert are all read and written inside one transaction, which
    // keeps the check together with the insert.
    db::Transaction tx(ctx.db);
    auto limit = ctx.db.prepare(kReplyLimit);
    limit.bindAll(tenantOf(ctx));
    limit.step();
    auto count = ctx.db.prepare(kCountReplies);
    count.bindAll(tenantOf(ctx));
    count.step();
    // When the count equals the cap, for example 50 of 50, the insert is refused with a conflict.
    if (count.getInt(0) >= limit.getInt(0)) throw http::ApiError(http::kConflict, "话术数量已达上限");
    ctx.db.prepare(kInsertReply)
        .bindAll(tenantOf(ctx), in.title, in.category, in.content, formatTime(services.clock.now()))
        .run();
    id = ctx.db.lastInsertId();
    tx.commit();
  }
  // Runs only after the commit, outside the transaction block, so a refused or failed insert never
  // notifies sockets.
  invalidateReplies(services, tenantOf(ctx));
  return http::ok({{"id", id}});
}

http::ApiResponse updateReply(http::RequestContext& ctx, Services& services) {
  auto id = idParam(ctx);
  auto in = readReply(ctx.body());
  ctx.db.prepare(kUpdateReply)
      .bindAll(id, tenantOf(ctx), in.title, in.category, in.content, formatTime(services.clock.now()))
      .run();
  // Zero changed rows means the id does not exist for this tenant.
  if (ctx.db.changes() != 1) throw http::notFound("话术不存在");
  invalidateReplies(services, tenantOf(ctx));
  return http::ok();
}

http::ApiResponse deleteReply(http::RequestContext& ctx, Services& services) {
  auto id = idParam(ctx);
  ctx.db.prepare(kDeleteReply).bindAll(id, tenantOf(ctx)).run();
  if (ctx.db.changes() != 1) throw http::notFound("话术不存在");
  invalidateReplies(services, tenantOf(ctx));
  return http::ok();
}

// The plain list the transfer dialog takes as it comes.
http::ApiResponse listUsers(http::RequestContext& ctx, Services&) {
  std::string status = ctx.query().get("status").value_or("");
  // Only active, inactive or no filter at all are accepted.
  if (!status.empty() && status != "active" && status != "inactive") throw http::badRequest("参数 status 无效");
  json list = json::array();
  auto s = ctx.db.prepare(kListUsers);
  s.bindAll(tenantOf(ctx), status);
  while (s.step())
    list.push_back({{"user_id", s.getInt(0)},
                    {"username", s.getText(1)},
                    {"real_name", s.getText(2)},
                    {"role", s.getText(3)},
                    {"status", s.getText(4)},
                    {"online_status", s.getInt(5)}});
  return http::ok(std::move(list));
}

}  // namespace

void registerTeamRoutes(http::Router& router, Services& services) {
  // Turns a handler that takes Services into the one-argument form the router stores. services is
  // captured by reference, so it must outlive the router.
  auto bind = [&services](http::ApiResponse (*fn)(http::RequestContext&, Services&)) {
    return [fn, &services](http::RequestContext& ctx) { return fn(ctx, services); };
  };
  // The reading routes are open to every user of the tenant, while changing replies requires the
  // tenant administrator role.
  auto staff = http::Access::tenantUser();
  auto admins = http::Access::tenantUser({http::kRoleTenantAdmin});
  router.add("GET", "/tenant/replies", staff, bind(listReplies));
  router.add("POST", "/tenant/replies", admins, bind(createReply));
  router.add("PUT", "/tenant/replies/{id}", admins, bind(updateReply));
  router.add("DELETE", "/tenant/replies/{id}", admins, bind(deleteReply));
  router.add("GET", "/tenant/users", staff, bind(listUsers));
}

}  // namespace velmora::backend::domain
