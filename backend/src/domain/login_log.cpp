/*
 * Writes sign-in and sign-out events into login_logs and serves a user's own events as a filtered,
 * paged list. recordLoginEvent stores one row stamped with the time it is given. listLoginLogs
 * runs a count query and a page query built from one shared WHERE clause, so the total always
 * matches the rows that paging walks through.
 */
#include "domain/login_log.hpp"

#include "util/text.hpp"

namespace velmora::backend::domain {

namespace {

constexpr const char* kInsertLoginLog =
    "INSERT INTO login_logs (user_id, tenant_id, username, user_role, operation, ip, user_agent, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// ?2 operation, ?3 from (inclusive), ?4 until (exclusive); NULL leaves a filter out.
#define VELMORA_LOGIN_LOG_FILTER                                                        \
  "FROM login_logs WHERE user_id = ?1 AND (?2 IS NULL OR operation = ?2) "             \
  "AND (?3 IS NULL OR created_at >= ?3) AND (?4 IS NULL OR created_at < ?4) "

constexpr const char* kCountLoginLogs = "SELECT COUNT(*) " VELMORA_LOGIN_LOG_FILTER;
constexpr const char* kPageLoginLogs =
    "SELECT id, created_at, username, user_role, operation, ip, user_agent " VELMORA_LOGIN_LOG_FILTER
    "ORDER BY created_at DESC, id DESC LIMIT ?5 OFFSET ?6";

#undef VELMORA_LOGIN_LOG_FILTER

constexpr std::size_t kMaxUserAgentBytes = 512;

http::ApiResponse listLoginLogs(http::RequestContext& ctx, Services& services) {
  auto& q = ctx.query();
  // By these bounds page is at least 1 and page_size is 1 to 100, which keeps the offset (page -
  // 1) * pageSize small; page 3 of 20 skips 40 rows.
  std::int64_t page = q.getInt("page", 1, 1, 1'000'000);
  std::int64_t pageSize = q.getInt("page_size", 20, 1, 100);

  std::optional<std::string> operation = q.get("operation");
  // An empty operation parameter counts as absent, so it binds NULL and does not filter.
  if (operation && operation->empty()) operation.reset();
  if (operation && *operation != "login" && *operation != "logout")
    throw http::badRequest("参数 operation 无效");

  // Turns a year-month-day parameter into a stored-time bound in the rules' zone, shifted by whole
  // days. A missing or empty parameter gives no bound, and a malformed one gives a 400.
  auto dayBound = [&](const char* name, int dayShift) -> std::optional<std::string> {
    auto v = q.get(name);
    if (!v || v->empty()) return std::nullopt;
    auto t = parseDate(*v, services.rules.dateZoneOffset);
    if (!t) throw http::badRequest(std::string("参数 ") + name + " 应为 年-月-日 格式");
    return formatTime(*t + std::chrono::hours(24 * dayShift));
  };
  auto from = dayBound("start_date", 0);
  // End day D becomes the exclusive bound at the start of D+1, so every event of D is kept.
  auto until = dayBound("end_date", 1);  // the end day is included

  auto count = ctx.db.prepare(kCountLoginLogs);
  // Filters on the signed-in user's id, so the list holds only that user's own events.
  count.bindAll(ctx.me().userId, operation, from, until);
  count.step();
  std::int64_t total = count.getInt(0);

  http::json list = http::json::array();
  auto s = ctx.db.prepare(kPageLoginLogs);
  s.bindAll(ctx.me().userId, operation, from, until, pageSize, (page - 1) * pageSize);
  // Newest first, and id breaks ties between events with the same time.
  while (s.step()) {
    list.push_back({{"id", s.getInt(0)},
                    {"created_at", s.getText(1)},
                    {"username", s.getText(2)},
                    {"user_role", s.getText(3)},
                    {"operation", s.getText(4)},
                    {"ip", s.getText(5)},
                    {"user_agent", s.getText(6)}});
  }
  return http::ok({{"list", std::move(list)}, {"total", total}, {"page", page}, {"page_size", pageSize}});
}

}  // namespace

void recordLoginEvent(db::Database& db, const UserRecord& user, const char* operation,
                      const http::ApiRequest& request, TimePoint at) {
  // The peer IP and user agent pass through truncateUtf8 with limits of 64 and 512. The time is
  // written by formatTime, the same way the list's date bounds are formatted, so text comparisons
  // line up.
  db.prepare(kInsertLoginLog)
      .bindAll(user.id, user.tenantId, user.username, user.role, std::string(operation),
               truncateUtf8(request.peerIp, 64), truncateUtf8(request.header("user-agent"), kMaxUserAgentBytes),
               formatTime(at))
      .run();
}

void registerLoginLogRoutes(http::Router& router, Services& services) {
  router.add("GET", "/user/login-logs", http::Access::anyUser(),
             [&services](http::RequestContext& ctx) { return listLoginLogs(ctx, services); });
}

}  // namespace velmora::backend::domain
