// Live chat end to end over HTTP and the channel: a visitor meets the robot, asks for a person,
// the waiting session reaches the online agents, one accepts, and the conversation goes both
// ways until it is closed, with every list and figure following.
#include "chat.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// Runs one TestServer with two tenants: alice and bob online and carol offline in the first, and
// dave in the second. SetUp gives the first tenant a robot with three FAQ entries. Tests watch
// pushed frames on authenticated WsClient sockets, with notifyFor picking the notify frame for one
// event and one session, while Api calls and direct SQL check what was stored. waitingVisitor
// turns the robot off only while one session opens, so that session starts queued for agents, and
// servedVisitor has an agent accept it. The tests cover robot answers and hand-over, queue
// notices, accept races, paging cursors, transfer, input checks, the workbench routes, and visitor
// access and rate limits.
bool notifyFor(const json& f, const std::string& event, const std::string& sessionId) {
  return f.value("type", "") == "notify" && f.value("event", "") == event && f["data"].value("session_id", "") == sessionId;
}

// Members are built in declaration order, so the server exists before the tenants, users and
// tokens; SetUp then configures the robot before each test body.
class LiveChat : public ::testing::Test {
 protected:
  TestServer server;
  std::string tenant = server.createTenant("甲公司");
  std::string other = server.createTenant("乙公司");
  // The last argument is the presence flag: 1 for alice, bob and dave, 0 for carol, which is why
  // carol hears no queue notices.
  std::int64_t aliceId = server.createUser(tenant, "alice", "13800000011", "agent", "active", 1);
  std::int64_t bobId = server.createUser(tenant, "bob", "13800000012", "agent", "active", 1);
  std::int64_t carolId = server.createUser(tenant, "carol", "13800000013", "agent", "active", 0);
  std::int64_t daveId = server.createUser(other, "dave", "13800000014", "agent", "active", 1);
  std::string alice = server.login("alice"), bob = server.login("bob"), carol = server.login("carol"),
              dave = server.login("dave");
  Api api = server.api();

  void SetUp() override {
    // The default RobotSetup greets and answers from the FAQ; the tests change single fields
    // through designated initialisers.
    setRobot(server, tenant, RobotSetup{});
    // The third argument selects the match type, one per entry, so the question loop below hits
    // each: a comma list, a keyword inside a sentence, and a regular expression needing six or
    // more digits.
    addFaq(server, tenant, "营业时间,几点上班", "每天9点到21点", 1);
    addFaq(server, tenant, "退货,退款", "退款请在订单页申请", 2);
    addFaq(server, tenant, R"(^订单号?\s*\d{6,}$)", "已为您查询订单", 3);
  }

  // A visitor on a waiting session (robot off for this tenant's new sessions).
  VisitorClient waitingVisitor(const std::string& name) {
    // Only the session opened in between starts queued; the robot is switched back on for every
    // later session.
    setRobot(server, tenant, RobotSetup{.enabled = false});
    auto v = openVisitor(server, tenant, name);
    setRobot(server, tenant, RobotSetup{});
    return v;
  }
  // The accept adds a notice to the session, which the paging test counts along with the queue
  // notice.
  VisitorClient servedVisitor(const std::string& name, const std::string& token) {
    auto v = waitingVisitor(name);
    EXPECT_EQ(api.send("PUT", "/user/sessions/" + v.sessionId + "/accept", "", token).code(), 0);
    return v;
  }
};

TEST_F(LiveChat, FromRobotToAgentAndBackUntilClosed) {
  WsClient aliceWs(server.port()), bobWs(server.port()), carolWs(server.port()), daveWs(server.port());
  ASSERT_TRUE(aliceWs.authenticate(alice));
  ASSERT_TRUE(bobWs.authenticate(bob));
  ASSERT_TRUE(carolWs.authenticate(carol));
  ASSERT_TRUE(daveWs.authenticate(dave));

  // The robot greets, and a robot-served session concerns no agent yet.
  auto visitor = openVisitor(server, tenant, "小明", "13900001111");
  // Opening yields exactly one message, the robot's greeting with send_type 3, and status 0.
  ASSERT_EQ(visitor.opened["messages"].size(), 1u);
  EXPECT_EQ(visitor.opened["messages"][0]["send_type"], 3);
  EXPECT_EQ(visitor.opened["messages"][0]["content"], "您好，我是小V");
  EXPECT_EQ(visitor.opened["status"], 0);
  // 200 ms of silence stands for "no notice": a robot-served session is not announced to agents.
  EXPECT_FALSE(aliceWs.waitForNotify("session_update", 200ms));

  // FAQ answers by each match type; the robot's answers stay between robot and visitor.
  struct Ask {
    std::string text, answer;
  };
  // The last question matches no entry and gets the robot's unknown reply.
  for (const Ask& a : {Ask{"营业时间？", "每天9点到21点"}, Ask{"我想退货可以吗", "退款请在订单页申请"},
                       Ask{"订单号 20260101", "已为您查询订单"}, Ask{"今天天气如何", "没听懂"}}) {
    SCOPED_TRACE(a.text);
    auto r = visitor.say(a.text);
    ASSERT_EQ(r.code(), 0) << r.body;
    ASSERT_EQ(r.data()["replies"].size(), 1u);
    EXPECT_EQ(r.data()["replies"][0]["content"], a.answer);
    EXPECT_EQ(r.data()["replies"][0]["send_type"], 3);
  }
  // The robot exchange reaches no agent socket and leaves the pending list empty.
  EXPECT_FALSE(aliceWs.waitForNotify("message_receive", 200ms));
  EXPECT_EQ(api.get("/user/sessions?status=pending", alice).data()["list"].size(), 0u);

  // The transfer keyword queues the session: every online agent of the tenant hears of it.
  auto transfer = visitor.say("我要转人工");
  ASSERT_EQ(transfer.code(), 0);
  // The robot answers the transfer keyword with a waiting notice as it queues the session.
  EXPECT_EQ(transfer.data()["replies"][0]["content"], "正在为您转接人工客服，请稍候…");
  // alice and bob are the tenant's online agents; each must get the queue notice carrying status 0
  // and the visitor's name.
  for (auto* ws : {&aliceWs, &bobWs}) {
    auto f = ws->waitFor([&](const json& f) { return notifyFor(f, "session_update", visitor.sessionId); });
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["data"]["status"], 0);
    EXPECT_EQ((*f)["data"]["visitor_name"], "小明");
  }
  EXPECT_FALSE(carolWs.waitForNotify("session_update", 200ms));  // offline
  EXPECT_FALSE(daveWs.waitForNotify("session_update", 50ms));    // another tenant
  auto pending = api.get("/user/sessions?status=pending", alice).data()["list"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["session_id"], visitor.sessionId);
  // The phone given to openVisitor shows on the pending row.
  EXPECT_EQ(pending[0]["visitor_phone"], "13900001111");
  // The dashboard counts the same waiting session for any agent of the tenant.
  EXPECT_EQ(api.get("/user/dashboard", bob).data()["pending_sessions"], 1);

  // While it waits, a visitor message goes to every online agent, under one id.
  auto waitingMsg = visitor.say("还在吗");
  // Matching on msg_id shows both agents receive the one stored message, not a copy each.
  for (auto* ws : {&aliceWs, &bobWs}) {
    auto f = ws->waitFor([&](const json& f) {
      return notifyFor(f, "message_receive", visitor.sessionId) && f["data"]["msg_id"] == waitingMsg.data()["msg_id"];
    });
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["data"]["content"], "还在吗");
  }

  // Alice accepts; bob's copy of the row learns it is taken, and he cannot take it too.
  ASSERT_EQ(api.send("PUT", "/user/sessions/" + visitor.sessionId + "/accept", "", alice).code(), 0);
  // Bob learns the session is taken (status 1), and his own accept then answers 409.
  auto taken = bobWs.waitFor([&](const json& f) { return notifyFor(f, "session_update", visitor.sessionId) && f["data"]["status"] == 1; });
  ASSERT_TRUE(taken);
  auto second = api.send("PUT", "/user/sessions/" + visitor.sessionId + "/accept", "", bob);
  EXPECT_EQ(second.code(), 409);
  ASSERT_TRUE(aliceWs.waitFor([&](const json& f) { return notifyFor(f, "session_update", visitor.sessionId) && f["data"]["status"] == 1; }));
  // Both sockets are drained of leftover frames, so the waits below see only what the next message
  // causes.
  while (aliceWs.waitFor([](const json&) { return true; }, 100ms)) {
  }
  while (bobWs.waitFor([](const json&) { return true; }, 50ms)) {
  }

  // A visitor message now reaches alice alone: message_receive and session_update agree with
  // the send answer and with her list.
  auto hello = visitor.say("你好，我的订单没到");
  ASSERT_EQ(hello.code(), 0);
  std::int64_t helloId = hello.data()["msg_id"];
  // With a person serving the session the robot adds no replies.
  EXPECT_EQ(hello.data()["replies"].size(), 0u);
  auto received = aliceWs.waitFor([&](const json& f) { return notifyFor(f, "message_receive", visitor.sessionId); });
  ASSERT_TRUE(received);
  EXPECT_EQ((*received)["data"]["msg_id"], helloId);
  EXPECT_EQ((*received)["data"]["send_type"], 1);
  EXPECT_EQ((*received)["data"]["content"], "你好，我的订单没到");
  auto update = aliceWs.waitFor([&](const json& f) { return notifyFor(f, "session_update", visitor.sessionId); });
  ASSERT_TRUE(update);
  EXPECT_EQ((*update)["data"]["last_msg_id"], helloId);
  EXPECT_EQ((*update)["data"]["status"], 1);
  // At least 1 because the message just sent is unread; the list row must report the same figure.
  int unread = (*update)["data"]["unread_count"];
  EXPECT_GE(unread, 1);
  EXPECT_FALSE(bobWs.waitForNotify("message_receive", 200ms));
  auto mine = api.get("/user/sessions?status=my", alice).data()["list"];
  ASSERT_EQ(mine.size(), 1u);
  // The list row follows the newest message id.
  EXPECT_EQ(mine[0]["last_msg_id"], helloId);
  EXPECT_EQ(mine[0]["unread_count"], unread);
  auto page = api.get("/user/sessions/" + visitor.sessionId + "/messages", alice).data()["list"];
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.back()["id"], helloId);
  // Ids rise through the page, so it is ordered oldest first.
  for (std::size_t i = 1; i < page.size(); ++i) EXPECT_LT(page[i - 1]["id"], page[i]["id"]);

  // Alice answers; the visitor reads it; her own socket hears it under the answer's id.
  auto reply = api.post("/user/messages", {{"session_id", visitor.sessionId}, {"content", "  马上为您查询"}, {"msg_type", 1}}, alice);
  ASSERT_EQ(reply.code(), 0) << reply.body;
  // Leading spaces survive: the stored content is not trimmed.
  EXPECT_EQ(reply.data()["content"], "  马上为您查询");
  // send_type 2 marks the agent's message, telling the echo apart from visitor messages, which
  // carry send_type 1.
  auto echo = aliceWs.waitFor([&](const json& f) { return notifyFor(f, "message_receive", visitor.sessionId) && f["data"]["send_type"] == 2; });
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["data"]["msg_id"], reply.data()["msg_id"]);
  // Reading from helloId on, the visitor sees only the agent's reply.
  auto seen = visitor.messages(helloId);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["id"], reply.data()["msg_id"]);
  EXPECT_EQ(seen[0]["send_type"], 2);

  // Read marks come back as a session_update with the counts cleared.
  while (aliceWs.waitForNotify("session_update", 100ms)) {
  }
  // Earlier session_update frames were drained just above, so the next one found belongs to this
  // read mark.
  ASSERT_EQ(api.send("PUT", "/user/sessions/" + visitor.sessionId + "/read", "", alice).code(), 0);
  auto read = aliceWs.waitFor([&](const json& f) { return notifyFor(f, "session_update", visitor.sessionId); });
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["data"]["unread_count"], 0);
  // Once read, the last read id catches up with the last message id.
  EXPECT_EQ((*read)["data"]["last_read_msg_id"], (*read)["data"]["last_msg_id"]);

  // Closing ends it for everyone.
  ASSERT_EQ(api.send("PUT", "/user/sessions/" + visitor.sessionId + "/close", "", alice).code(), 0);
  auto ended = aliceWs.waitFor([&](const json& f) { return notifyFor(f, "session_update", visitor.sessionId) && f["data"]["status"] == 2; });
  ASSERT_TRUE(ended);
  // A closed session refuses visitor messages with 409 and shows status 2 to the visitor.
  EXPECT_EQ(visitor.say("喂？").code(), 409);
  EXPECT_EQ(api.get("/visitor/messages/" + visitor.sessionId, visitor.token).data()["status"], 2);
  EXPECT_EQ(api.get("/user/sessions?status=my", alice).data()["list"].size(), 0u);

  auto figures = api.get("/user/dashboard", alice).data();
  // The test's one session was opened and closed today and nothing is active or waiting, which
  // gives these four figures.
  EXPECT_EQ(figures, (json{{"active_sessions", 0}, {"today_sessions", 1}, {"pending_sessions", 0}, {"today_closed", 1}}));
  auto trends = api.get("/user/dashboard/trends", alice).data();
  // Seven dates with today last: alice's today values are 1, while bob served nothing and gets 0.
  ASSERT_EQ(trends["dates"].size(), 7u);
  EXPECT_EQ(trends["session_trends"].back(), 1);
  EXPECT_EQ(trends["closed_trends"].back(), 1);
  EXPECT_EQ(api.get("/user/dashboard/trends", bob).data()["session_trends"].back(), 0);
}

TEST_F(LiveChat, TheRobotHandsOverAfterTooManyUnknownRepliesAndAnOffRobotQueuesAtOnce) {
  // With maxUnknown = 2 the second unanswerable message hands the session over.
  setRobot(server, tenant, RobotSetup{.maxUnknown = 2});
  auto v = openVisitor(server, tenant, "小红");
  EXPECT_EQ(v.say("啊？").data()["status"], 0);
  auto second = v.say("嗯？").data();
  EXPECT_EQ(second["replies"].size(), 2u);  // the unknown reply, then the hand-over notice
  EXPECT_EQ(api.get("/user/sessions?status=pending", alice).data()["list"].size(), 1u);
  EXPECT_EQ(v.say("有人吗").data()["replies"].size(), 0u);  // no more robot while it waits

  WsClient bobWs(server.port());
  // Bob's socket is authenticated before the robot goes off, so the next session's queue notice
  // can reach it.
  ASSERT_TRUE(bobWs.authenticate(bob));
  setRobot(server, tenant, RobotSetup{.enabled = false});
  auto queued = openVisitor(server, tenant, "小刚");
  // With the robot off there is no greeting: the first message has send_type 0, not the robot's 3.
  EXPECT_EQ(queued.opened["messages"][0]["send_type"], 0);
  EXPECT_TRUE(bobWs.waitFor([&](const json& f) { return notifyFor(f, "session_update", queued.sessionId); }));
  // The handed-over session and the directly queued one both count as pending, giving 2.
  EXPECT_EQ(api.get("/user/dashboard", alice).data()["pending_sessions"], 2);
}

TEST_F(LiveChat, SessionListsPageByTheVersionCursorNewestChangeFirst) {
  std::vector<VisitorClient> visitors;
  // Seven sessions accepted by alice, one after another.
  for (int i = 0; i < 7; ++i) visitors.push_back(servedVisitor("访客" + std::to_string(i), alice));
  ASSERT_EQ(visitors.back().say("最后一条").code(), 0);
  ASSERT_EQ(visitors.front().say("第一位又来了").code(), 0);  // the oldest moves to the top

  std::vector<std::string> seen;
  std::int64_t cursor = 0;
  std::vector<std::pair<std::size_t, bool>> pages;
  // Each page of 3 starts from the version cursor of the previous answer until has_more is false;
  // the guard caps the loop at ten pages.
  for (int guard = 0; guard < 10; ++guard) {
    auto d = api.get("/user/sessions?status=my&page_size=3&version=" + std::to_string(cursor), alice).data();
    for (const auto& row : d["list"]) seen.push_back(row["session_id"]);
    pages.emplace_back(d["list"].size(), d["has_more"].get<bool>());
    if (!d["has_more"].get<bool>()) break;
    cursor = d["version"];
    ASSERT_GT(cursor, 0);
  }
  // Seven rows at three per page give pages of 3, 3 and 1.
  EXPECT_EQ(pages, (std::vector<std::pair<std::size_t, bool>>{{3, true}, {3, true}, {1, false}}));
  ASSERT_EQ(seen.size(), 7u);
  // No session appears on two pages.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 7u);
  EXPECT_EQ(seen[0], visitors.front().sessionId);
  // Newest change first: the first visitor's late message puts it ahead of the last visitor's.
  EXPECT_EQ(seen[1], visitors.back().sessionId);
  EXPECT_TRUE(api.get("/user/sessions?status=my", bob).data()["list"].empty());

  // An unknown status, a negative or non-numeric version and a zero page size are each refused
  // with 400.
  for (const char* bad : {"status=mine", "version=-1", "version=abc", "page_size=0"})
    EXPECT_EQ(api.get(std::string("/user/sessions?") + bad, alice).code(), 400) << bad;
}

TEST_F(LiveChat, MessagesPageBackwardsByLastIdOldestFirst) {
  auto v = servedVisitor("翻页", alice);
  for (int i = 0; i < 25; ++i) ASSERT_EQ(v.say("消息" + std::to_string(i)).code(), 0);
  auto newest = api.get("/user/sessions/" + v.sessionId + "/messages", alice).data()["list"];
  ASSERT_EQ(newest.size(), 27u);  // the queue notice, the accept notice and 25 messages
  EXPECT_EQ(newest.back()["content"], "消息24");

  // last_id pages backwards: from index 20 with page_size 5 the answer is indexes 15 to 19, still
  // oldest first.
  std::int64_t lastId = newest[20]["id"];
  auto older = api.get("/user/sessions/" + v.sessionId + "/messages?page_size=5&last_id=" + std::to_string(lastId), alice)
                   .data()["list"];
  ASSERT_EQ(older.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(older[i]["id"], newest[15 + i]["id"]);
  auto first = api.get("/user/sessions/" + v.sessionId + "/messages?page_size=20&last_id=" +
                           std::to_string(newest[0]["id"].get<std::int64_t>()),
                       alice)
                   .data()["list"];
  // Nothing is older than the first message, so that page is empty.
  EXPECT_TRUE(first.empty());
}

TEST_F(LiveChat, TransferMovesTheSessionAndItsNotifications) {
  // alice serves the session before the sockets open, so only the transfer's notices are awaited.
  auto v = servedVisitor("转接", alice);
  WsClient aliceWs(server.port()), bobWs(server.port());
  ASSERT_TRUE(aliceWs.authenticate(alice));
  ASSERT_TRUE(bobWs.authenticate(bob));
  // An inactive colleague, used to show that a disabled account cannot receive a transfer.
  std::int64_t inactive = server.createUser(tenant, "erin", "13800000015", "agent", "inactive");

  struct Case {
    std::string token;
    json body;
    int code;
  };
  // After every refusal alice is still the agent, as the SQL read below confirms.
  const Case refused[] = {
      {alice, {{"to_user_id", daveId}}, 404},     // another tenant's user
      {alice, {{"to_user_id", inactive}}, 404},   // a disabled account
      {alice, {{"to_user_id", aliceId}}, 400},    // already serving it
      {alice, {{"to_user_id", "bob"}}, 400},      // not an id
      {bob, {{"to_user_id", carolId}}, 403},      // not bob's session
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(api.put("/user/sessions/" + v.sessionId + "/transfer", c.body, c.token).code(), c.code);
  }
  EXPECT_EQ(server.scalar("SELECT agent_id FROM chat_sessions WHERE session_id = ?1", v.sessionId), std::to_string(aliceId));

  // The note given with the transfer later appears in a message the visitor can read.
  ASSERT_EQ(api.put("/user/sessions/" + v.sessionId + "/transfer", {{"to_user_id", bobId}, {"note", "VIP客户"}}, alice).code(), 0);
  // Both the new agent and the old one hear of the move.
  EXPECT_TRUE(bobWs.waitFor([&](const json& f) { return notifyFor(f, "session_update", v.sessionId); }));
  EXPECT_TRUE(aliceWs.waitFor([&](const json& f) { return notifyFor(f, "session_update", v.sessionId); }));
  EXPECT_EQ(api.get("/user/sessions?status=my", bob).data()["list"].size(), 1u);
  EXPECT_TRUE(api.get("/user/sessions?status=my", alice).data()["list"].empty());
  // After the transfer alice can neither write nor mark read, while bob can write.
  EXPECT_EQ(api.post("/user/messages", {{"session_id", v.sessionId}, {"content", "还是我"}}, alice).code(), 403);
  // Here the refusal is checked on the HTTP status rather than on the envelope code.
  EXPECT_EQ(api.send("PUT", "/user/sessions/" + v.sessionId + "/read", "", alice).status, 403);
  ASSERT_EQ(api.post("/user/messages", {{"session_id", v.sessionId}, {"content", "我是王强"}}, bob).code(), 0);
  auto notice = v.messages();
  bool noted = false;
  for (const auto& m : notice) noted = noted || m["content"].get<std::string>().find("VIP客户") != std::string::npos;
  EXPECT_TRUE(noted);

  auto w = waitingVisitor("未接入");
  // A session still waiting cannot be transferred (409), and alice cannot write into it before
  // accepting it.
  EXPECT_EQ(api.put("/user/sessions/" + w.sessionId + "/transfer", {{"to_user_id", bobId}}, alice).code(), 409);
  EXPECT_EQ(api.post("/user/messages", {{"session_id", w.sessionId}, {"content", "抢答"}}, alice).code(), 403);
}

TEST_F(LiveChat, SendMessageRefusesWhatItCannotStore) {
  auto v = servedVisitor("输入", alice);
  struct Case {
    const char* what;
    json body;
  };
  // Every case must be refused with 400 and leave no agent message (send_type 2) in the session.
  const Case cases[] = {
      {"blank text", {{"session_id", v.sessionId}, {"content", "   "}, {"msg_type", 1}}},
      {"too long", {{"session_id", v.sessionId}, {"content", std::string(5001, 'x')}}},
      {"unknown content type", {{"session_id", v.sessionId}, {"content", "x"}, {"msg_type", 3}}},
      {"image without an upload", {{"session_id", v.sessionId}, {"content", "[图片]"}, {"msg_type", 2}, {"file_url", "/uploads/nope.png"}}},
      {"outside link", {{"session_id", v.sessionId}, {"content", "[图片]"}, {"msg_type", "image"}, {"file_url", "https://example.com/a.png"}}},
      {"no session", {{"content", "hi"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(api.post("/user/messages", c.body, alice).code(), 400) << c.what;
  EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM chat_messages WHERE send_type = 2 AND session_id = ?1", v.sessionId), "0");
}

TEST_F(LiveChat, VisitorCardQuickRepliesAndTeamListServeTheWorkbench) {
  auto first = openVisitor(server, tenant, "老客户", "13900002222");
  // The first session is closed by SQL before the visitor comes back, and the return must then
  // give a new session id.
  server.exec("UPDATE chat_sessions SET serve_status = 2 WHERE session_id = ?1", {first.sessionId});
  // Coming back with the token is the same visitor, in a new session.
  auto again = api.send("POST", "/visitor/session", json{{"tenant_id", tenant}, {"name", ""}}.dump(), first.token);
  // An empty name with the old token still shows the stored name on the card below.
  ASSERT_EQ(again.code(), 0);
  EXPECT_EQ(again.data()["visitor_id"], first.visitorId);
  EXPECT_NE(again.data()["session_id"], first.sessionId);
  auto card = api.get("/user/visitor-card?session_id=" + again.data()["session_id"].get<std::string>(), alice).data();
  EXPECT_EQ(card["name"], "老客户");
  EXPECT_EQ(card["phone"], "13900002222");
  EXPECT_EQ(card["ip"], "127.0.0.1");
  EXPECT_EQ(card["device"], "velmora-tests");
  // Two sessions for this visitor: the closed one and the one just opened.
  EXPECT_EQ(card["total_sessions"], 2);
  EXPECT_FALSE(card["first_visit_at"].get<std::string>().empty());

  // The admin is created offline, yet still counts as an active user below.
  std::int64_t adminId = server.createUser(tenant, "boss", "13800000016", "tenant_admin", "active", 0);
  std::string boss = server.login("boss");
  WsClient carolWs(server.port()), daveWs(server.port());
  ASSERT_TRUE(carolWs.authenticate(carol));
  ASSERT_TRUE(daveWs.authenticate(dave));
  auto created = api.post("/tenant/replies", {{"title", "问候"}, {"category", "greeting"}, {"content", "您好！"}}, boss);
  ASSERT_EQ(created.code(), 0) << created.body;
  EXPECT_TRUE(carolWs.waitForNotify("quick_reply_invalidated"));  // every socket of the tenant, offline or not
  EXPECT_FALSE(daveWs.waitForNotify("quick_reply_invalidated", 200ms));
  auto replies = api.get("/tenant/replies?page=1&page_size=20", alice).data();
  EXPECT_EQ(replies["total"], 1);
  EXPECT_EQ(replies["list"][0]["content"], "您好！");
  std::string id = std::to_string(created.data()["id"].get<std::int64_t>());
  // An unknown category is refused with 400, and an agent may not edit replies (403).
  EXPECT_EQ(api.put("/tenant/replies/" + id, {{"title", "问候"}, {"content", "你好"}, {"category", "nope"}}, boss).code(), 400);
  EXPECT_EQ(api.put("/tenant/replies/" + id, {{"title", "问候"}, {"content", "你好"}}, alice).code(), 403);
  ASSERT_EQ(api.send("DELETE", "/tenant/replies/" + id, "", boss).code(), 0);
  EXPECT_TRUE(carolWs.waitForNotify("quick_reply_invalidated"));

  auto users = api.get("/tenant/users?status=active", alice).data();
  ASSERT_TRUE(users.is_array());
  std::set<std::int64_t> ids;
  for (const auto& u : users) ids.insert(u["user_id"].get<std::int64_t>());
  // The active list holds carol although offline and the admin, but not dave of the other tenant.
  EXPECT_EQ(ids, (std::set<std::int64_t>{aliceId, bobId, carolId, adminId}));
}

TEST_F(LiveChat, VisitorsReachOnlyTheirOwnSessionAndAreRateLimited) {
  auto a = openVisitor(server, tenant, "甲");
  auto b = openVisitor(server, tenant, "乙");
  struct Case {
    const char* what;
    std::string method, target, token;
    int code;
  };
  const Case cases[] = {
      {"another visitor's session, read", "GET", "/visitor/messages/" + a.sessionId, b.token, 404},
      {"another visitor's session, write", "POST", "/visitor/messages/" + a.sessionId, b.token, 404},
      {"no token", "GET", "/visitor/messages/" + a.sessionId, "", 401},
      {"an agent's token", "GET", "/visitor/messages/" + a.sessionId, alice, 401},
      {"a visitor token on agent routes", "GET", "/user/sessions", a.token, 401},
      {"unknown tenant", "POST", "/visitor/session", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the session-opening case sends a tenant id, one this server never created; the others
    // send a message body.
    json body = c.target == "/visitor/session" ? json{{"tenant_id", "00000000-0000-4000-8000-000000000000"}}
                                               : json{{"content", "偷看"}};
    auto r = api.send(c.method, c.target, c.method == "POST" ? body.dump() : "", c.token);
    EXPECT_EQ(r.code(), c.code) << r.body;
  }
  // Session a still holds just its single opening message, so neither refused write was stored.
  EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM chat_messages WHERE session_id = ?1", a.sessionId), "1");

  ServerSetup limited;
  // A second server with tight per-minute limits: two new sessions and three visitor messages.
  limited.rules.visitorSessionsPerMinute = 2;
  limited.rules.visitorMessagesPerMinute = 3;
  TestServer strict(limited);
  std::string t = strict.createTenant("丙公司");
  auto v = openVisitor(strict, t, "快手");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(v.say("刷屏" + std::to_string(i)).code(), 0);
  // The fourth message within the minute answers 429.
  EXPECT_EQ(v.say("再刷").code(), 429);
  openVisitor(strict, t, "第二位");
  // "快手" and "第二位" used both session slots, so the third open is refused with 429.
  EXPECT_EQ(strict.api().post("/visitor/session", {{"tenant_id", t}, {"name", "第三位"}}).code(), 429);
}

}  // namespace
}  // namespace velmora::test
