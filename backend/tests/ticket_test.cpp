// Ticket creation over HTTP: the chat workbench's body and the tenant console's, the stored
// record and its log, refusals that change nothing, and serial numbers.
#include "chat.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace velmora::test {
namespace {

// Members initialize in declaration order: the server first, then tenants, users and finally the
// logins, which need those users to exist.
class Tickets : public ::testing::Test {
 protected:
  TestServer server;
  Api api = server.api();
  std::string a = server.createTenant("甲公司");
  std::string b = server.createTenant("乙公司");
  std::int64_t aliceId = server.createUser(a, "alice", "13800000041", "agent", "active", 1);
  std::int64_t bossId = server.createUser(a, "boss", "13800000042", "tenant_admin", "active", 1);
  // An inactive agent in tenant a, used below as the disabled handler.
  std::int64_t idleId = server.createUser(a, "idle", "13800000043", "agent", "inactive");
  std::int64_t bobId = server.createUser(b, "bob", "13800000044", "agent", "active", 1);
  std::int64_t bbossId = server.createUser(b, "bboss", "13800000045", "tenant_admin", "active", 1);
  std::string alice = server.login("alice"), boss = server.login("boss"), bob = server.login("bob"),
              bboss = server.login("bboss");

  // The category is inserted and its id read back by name, so names must be unique within one
  // test.
  std::int64_t addCategory(const std::string& tenant, const std::string& name) {
    server.exec("INSERT INTO ticket_categories (tenant_id, name, created_at, updated_at) "
                "VALUES (?1, ?2, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')", {tenant, name});
    return std::stoll(server.scalar("SELECT id FROM ticket_categories WHERE name = ?1", name));
  }
  // The stored record (or a log list) as JSON, read with SQLite's json functions.
  json ticket(std::int64_t id) {
    // json_object packs the row into a single text value that scalar can return; SQL NULL columns
    // come back as JSON null, which the tests check with is_null.
    return json::parse(server.scalar(
        "SELECT json_object('tenant_id', tenant_id, 'ticket_no', ticket_no, 'title', title, 'content', content, "
        "'status', status, 'priority', priority, 'source', source, 'category_id', category_id, 'tags', tags, "
        "'assignee_id', assignee_id, 'assignee_name', assignee_name, 'creator_id', creator_id, "
        "'creator_name', creator_name, 'visitor_id', visitor_id, 'visitor_name', visitor_name, "
        "'session_id', session_id, 'sla_deadline', sla_deadline, 'first_resp_at', first_resp_at, "
        "'resolved_at', resolved_at, 'closed_at', closed_at, 'created_at', created_at) FROM tickets WHERE id = ?1",
        std::to_string(id)));
  }
  json logs(std::int64_t id) {
    // The inner subquery orders by id so the array follows insertion order; a ticket with no logs
    // gives an empty array.
    return json::parse(server.scalar(
        "SELECT json_group_array(json_object('action', action, 'operator_id', operator_id, 'operator_name', "
        "operator_name, 'content', content, 'internal_note', internal_note, 'tenant_id', tenant_id)) "
        "FROM (SELECT * FROM ticket_logs WHERE ticket_id = ?1 ORDER BY id)", std::to_string(id)));
  }
  HttpReply create(const json& body, const std::string& token) { return api.post("/tenant/tickets", body, token); }
  // Returns an empty number when creation fails, after the expectation has already marked the test
  // failed.
  std::string created(const json& body, const std::string& token) {
    auto r = create(body, token);
    EXPECT_EQ(r.code(), 0) << r.body;
    return r.data().value("ticket_no", "");
  }
  // The smallest console body: manual source, medium priority, empty content and tags.
  json manual(const std::string& title) {
    return {{"title", title}, {"content", ""}, {"priority", "medium"}, {"tags", ""}, {"source", "manual"}};
  }
};

// The calendar day of China Standard Time at `t`, as yyyymmdd.
std::string cstDay(std::chrono::system_clock::time_point t) {
  // Shifting by eight hours before gmtime_r makes the UTC fields read as China time: 16:00 UTC on
  // one day formats as the next day's date.
  std::time_t secs = std::chrono::system_clock::to_time_t(t + std::chrono::hours(8));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

TEST_F(Tickets, FromAConversationTheTicketCarriesItsVisitorAndACreationLog) {
  struct Case {
    const char* what;
    std::string visitorName;  // as the visitor gave it
    std::string token;
    std::int64_t creatorId;
    std::string storedName;
  };
  // In the second case the visitor gave no name, and the request itself sends the placeholder name
  // in both the title and visitor_name.
  const Case cases[] = {
      {"an agent, a named visitor", "张三", alice, aliceId, "张三"},
      {"an administrator, a visitor without a name", "", boss, bossId, "访客"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The conversation belongs to tenant a, the same tenant as both tokens used here.
    auto visitor = openVisitor(server, a, c.visitorName);
    auto r = create({{"title", "[" + c.storedName + "] 退款进度"},
                     {"content", "第一行\n第二行"},
                     {"priority", "high"},
                     {"source", "chat"},
                     {"session_id", visitor.sessionId},
                     {"visitor_id", visitor.visitorId},
                     {"visitor_name", c.storedName}},
                    c.token);
    ASSERT_EQ(r.code(), 0) << r.body;
    std::int64_t id = r.data()["ticket_id"];
    auto t = ticket(id);
    EXPECT_EQ(t["ticket_no"], r.data()["ticket_no"]);
    // The ticket number is TK, an eight-digit day, and a four-digit serial.
    EXPECT_TRUE(std::regex_match(t["ticket_no"].get<std::string>(), std::regex(R"(TK\d{8}\d{4})"))) << t;
    EXPECT_EQ(t["tenant_id"], a);
    EXPECT_EQ(t["title"], "[" + c.storedName + "] 退款进度");
    EXPECT_EQ(t["content"], "第一行\n第二行");
    EXPECT_EQ(t["status"], "new");
    EXPECT_EQ(t["priority"], "high");
    EXPECT_EQ(t["source"], "chat");
    EXPECT_EQ(t["session_id"], visitor.sessionId);
    EXPECT_EQ(t["visitor_id"], visitor.visitorId);
    EXPECT_EQ(t["visitor_name"], c.storedName);
    EXPECT_EQ(t["creator_id"], c.creatorId);
    // createUser stores username plus a fixed suffix as the real name, and the creator's name is
    // expected to be that value.
    EXPECT_EQ(t["creator_name"], (c.token == alice ? "alice" : "boss") + std::string(" 姓名"));
    EXPECT_TRUE(t["assignee_id"].is_null());
    EXPECT_TRUE(t["category_id"].is_null());
    // A new ticket has no deadline, no response time and no resolution or closure times yet.
    for (const char* unset : {"sla_deadline", "first_resp_at", "resolved_at", "closed_at"})
      EXPECT_TRUE(t[unset].is_null()) << unset;
    EXPECT_TRUE(backend::parseTime(t["created_at"].get<std::string>()).has_value()) << t;

    auto log = logs(id);
    // Only a create entry is expected, because no handler was named.
    ASSERT_EQ(log.size(), 1u) << log;
    EXPECT_EQ(log[0]["action"], "create");
    EXPECT_EQ(log[0]["operator_id"], c.creatorId);
    EXPECT_EQ(log[0]["operator_name"], t["creator_name"]);
    EXPECT_EQ(log[0]["internal_note"], 0);
    EXPECT_EQ(log[0]["tenant_id"], a);
  }
}

TEST_F(Tickets, TheConsoleBodyTakesCategoryTagsAndAHandlerNamedByTheAccount) {
  std::int64_t category = addCategory(a, "售后问题");
  struct Case {
    const char* what;
    json body;
    json categoryId, assigneeId;
    std::string tags, assigneeName;
    std::vector<std::string> actions;
  };
  // Case one: the title is trimmed, and the tags " vip, ,退款,vip," lose blanks and duplicates to
  // become "vip,退款"; the empty assignee_name is filled from the account. Case two sends both ids
  // as strings. Case three has no priority.
  const Case cases[] = {
      {"category, tags and a handler the list did not name",
       {{"title", "  打印机卡纸  "}, {"content", "三楼"}, {"priority", "urgent"}, {"tags", " vip, ,退款,vip,"},
        {"category_id", category}, {"source", "manual"}, {"assignee_id", aliceId}, {"assignee_name", ""}},
       category, aliceId, "vip,退款", "alice 姓名", {"create", "assign"}},
      {"ids sent as text",
       {{"title", "打印机卡纸"}, {"content", ""}, {"priority", "low"}, {"tags", ""},
        {"category_id", std::to_string(category)}, {"source", "manual"}, {"assignee_id", std::to_string(bossId)},
        {"assignee_name", "boss 姓名"}},
       category, bossId, "", "boss 姓名", {"create", "assign"}},
      {"no category, no handler, no priority",
       {{"title", "打印机卡纸"}, {"content", ""}, {"tags", ""}, {"source", "manual"}},
       nullptr, nullptr, "", "", {"create"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = create(c.body, boss);
    ASSERT_EQ(r.code(), 0) << r.body;
    std::int64_t id = r.data()["ticket_id"];
    auto t = ticket(id);
    EXPECT_EQ(t["title"], "打印机卡纸");
    EXPECT_EQ(t["source"], "manual");
    // A body without a priority is expected to store medium.
    EXPECT_EQ(t["priority"], c.body.value("priority", "medium"));
    EXPECT_EQ(t["category_id"], c.categoryId);
    EXPECT_EQ(t["tags"], c.tags);
    EXPECT_EQ(t["assignee_id"], c.assigneeId);
    EXPECT_EQ(t["assignee_name"], c.assigneeName);
    // Naming a handler adds an assign log but does not move the status past new.
    EXPECT_EQ(t["status"], "new");  // the handler still has to accept it
    EXPECT_TRUE(t["visitor_id"].is_null());
    EXPECT_TRUE(t["session_id"].is_null());
    auto log = logs(id);
    ASSERT_EQ(log.size(), c.actions.size()) << log;
    for (std::size_t i = 0; i < c.actions.size(); ++i) EXPECT_EQ(log[i]["action"], c.actions[i]);
    if (c.actions.size() == 2) {
      // The assign entry's content is a fixed prefix followed by the handler's stored name.
      EXPECT_EQ(log[1]["content"], "指派给 " + c.assigneeName);
    }
  }
}

TEST_F(Tickets, RefusalsChangeNothing) {
  auto mine = openVisitor(server, a, "甲的访客");
  auto other = openVisitor(server, a, "另一位");
  auto theirs = openVisitor(server, b, "乙的访客");
  std::int64_t theirCategory = addCategory(b, "乙的分类");
  // A platform administrator with no tenant, who is refused ticket creation below.
  server.createUser(std::nullopt, "root", "13800000046", "super_admin");
  std::string root = server.login("root");
  // The builders start from a body that succeeds; update overwrites the given keys, and a key set
  // to null stays present with a null value.
  auto chat = [&](const json& extra) {
    json body{{"title", "[甲的访客] 问题"}, {"content", ""}, {"priority", "medium"}, {"source", "chat"},
              {"session_id", mine.sessionId}, {"visitor_id", mine.visitorId}, {"visitor_name", "甲的访客"}};
    body.update(extra);
    return body;
  };
  auto withManual = [&](const json& extra) {
    json body = manual("问题");
    body.update(extra);
    return body;
  };
  // Ticket count, log count and the sum of every tenant's last serial joined into one string: any
  // insert or any serial taken changes it, e.g. "0/0/0" becoming "1/1/1".
  auto snapshot = [&] {
    return server.scalar("SELECT (SELECT COUNT(*) FROM tickets) || '/' || (SELECT COUNT(*) FROM ticket_logs) || '/' || "
                         "(SELECT COALESCE(SUM(last_serial), 0) FROM ticket_counters) || ?1", "");
  };
  std::string before = snapshot();

  struct Case {
    const char* what;
    std::string token;
    json body;
    int code;
  };
  // The expected codes: 400 for a malformed field, 404 for another tenant's or an unknown record,
  // 403 for a role that may not do this, 401 without a token.
  const std::vector<Case> cases = {
      {"no title", boss, withManual({{"title", nullptr}}), 400},
      {"a blank title", boss, withManual({{"title", " \t "}}), 400},
      {"a title of 201 characters", boss, withManual({{"title", std::string(201, 'x')}}), 400},
      {"a title that is not text", boss, withManual({{"title", 42}}), 400},
      {"an unknown priority", boss, withManual({{"priority", "critical"}}), 400},
      {"an unknown source", boss, withManual({{"source", "fax"}}), 400},
      {"a category id that is not a number", boss, withManual({{"category_id", "abc"}}), 400},
      {"another tenant's category", boss, withManual({{"category_id", theirCategory}}), 404},
      {"another tenant's handler", boss, withManual({{"assignee_id", bobId}, {"assignee_name", "bob"}}), 404},
      {"a disabled handler", boss, withManual({{"assignee_id", idleId}}), 404},
      {"a chat ticket without its conversation", alice, chat({{"session_id", nullptr}}), 400},
      {"another tenant's conversation", alice, chat({{"session_id", theirs.sessionId}, {"visitor_id", theirs.visitorId}}), 404},
      {"an unknown conversation", alice, chat({{"session_id", "00000000-0000-4000-8000-000000000000"}}), 404},
      {"a visitor who is not the conversation's", alice, chat({{"visitor_id", other.visitorId}}), 400},
      {"an agent using the console's form", alice, withManual(json::object()), 403},
      {"an agent naming a handler", alice, chat({{"assignee_id", aliceId}}), 403},
      {"the platform administrator", root, withManual(json::object()), 403},
      {"no sign-in", "", withManual(json::object()), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = create(c.body, c.token);
    EXPECT_EQ(r.code(), c.code) << r.body;
    // Every refusal also carries a non-empty message.
    EXPECT_FALSE(r.message().empty());
  }
  // A body cut off in the middle of the JSON, sent raw.
  auto broken = api.send("POST", "/tenant/tickets", "{\"title\": ", boss);
  EXPECT_EQ(broken.code(), 400) << broken.body;
  // Not even a serial was used by any refusal.
  EXPECT_EQ(snapshot(), before);
  // The same bodies, set right, go through.
  EXPECT_EQ(create(chat(json::object()), alice).code(), 0);
  EXPECT_EQ(create(withManual(json::object()), boss).code(), 0);
}

TEST_F(Tickets, SerialsCountPerTenantAndChinaDayAndAreNeverGivenTwice) {
  auto& clock = server.app().clock();
  // Park the clock a minute before midnight in China (16:00 UTC).
  auto now = clock.now();
  // Flooring to whole days gives the time of day in UTC.
  auto sinceMidnightUtc = now - std::chrono::floor<std::chrono::days>(now);
  // The distance to 16:00 UTC, which is midnight in China.
  auto toBoundary = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::hours(16) - sinceMidnightUtc);
  // If 16:00 is less than a minute away or already passed, the next day's 16:00 is used: at 20:00
  // UTC the distance is -4 h, which becomes 20 h.
  if (toBoundary <= std::chrono::seconds(60)) toBoundary += std::chrono::hours(24);
  // The clock stops 60 seconds short, at 23:59 China time, so the next steps can cross midnight.
  clock.advance(toBoundary - std::chrono::seconds(60));
  std::string day = cstDay(clock.now());

  // Serials start at 0001 for each tenant on each China day.
  EXPECT_EQ(created(manual("一"), boss), "TK" + day + "0001");
  EXPECT_EQ(created(manual("二"), boss), "TK" + day + "0002");
  std::string third = created(manual("三"), boss);
  EXPECT_EQ(third, "TK" + day + "0003");
  EXPECT_EQ(created(manual("乙一"), bboss), "TK" + day + "0001");  // another tenant counts on its own
  // A deleted ticket's number is not handed out again.
  server.exec("DELETE FROM tickets WHERE ticket_no = ?1 AND tenant_id = ?2", {third, a});
  EXPECT_EQ(created(manual("四"), boss), "TK" + day + "0004");

  // Crossing China midnight starts a new day and its own count at 0001.
  clock.advance(std::chrono::seconds(60));  // midnight in China, still the same UTC day
  std::string next = cstDay(clock.now());
  ASSERT_NE(next, day);
  EXPECT_EQ(created(manual("次日"), boss), "TK" + next + "0001");

  // Creations racing on several connections still get distinct, gapless serials.
  constexpr int kThreads = 4, kEach = 5;
  std::mutex mutex;
  std::set<std::string> numbers;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = create(manual("并发 " + std::to_string(t)), boss);
        // The lock guards the shared set and the gtest assertions made from several threads.
        std::lock_guard lock(mutex);
        EXPECT_EQ(r.code(), 0) << r.body;
        numbers.insert(r.data().value("ticket_no", ""));
      }
    });
  for (auto& t : threads) t.join();
  std::set<std::string> expected;
  // The next day's 0001 is already taken, so the twenty racing creations must yield exactly 0002
  // to 0021; set equality proves they are all distinct and leave no gap.
  for (int i = 2; i <= 1 + kThreads * kEach; ++i) {
    char serial[8];
    std::snprintf(serial, sizeof serial, "%04d", i);
    expected.insert("TK" + next + serial);
  }
  EXPECT_EQ(numbers, expected);
}

}  // namespace
}  // namespace velmora::test
