// The /ws channel: request frames served by the REST routes, answers correlated by request id,
// the authentication time-out, and notifications reaching exactly the sockets they concern.
#include "fixtures.hpp"
#include "ws/hub.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

class Channel : public ::testing::Test {
 protected:
  // A 300 ms authentication time-out keeps the time-out test short.
  TestServer server{ServerSetup{300ms, {}}};
  std::string tenant = server.createTenant("甲公司");
  std::int64_t aliceId = server.createUser(tenant, "alice", "13800001111", "agent");
  std::string alice = server.login("alice");
};

TEST_F(Channel, RequestsInFlightAreAnsweredEachWithItsOwnId) {
  WsClient ws(server.port());
  ASSERT_TRUE(ws.authenticate(alice));
  struct Case {
    std::string method, path;
    json body;
    std::string token;
    std::string xcode;
    int code;
  };
  // X-Code mirrors the HTTP status and body.code holds the code: an unknown path gives 404/404, a
  // bad body gives 200 with code 400, and a lower-case method is accepted.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/current-user", json::object(), alice, "200", 0},
      {"POST", "/api/v1/user/online-status", {{"status", 2}}, alice, "200", 0},
      {"GET", "/api/v1/user/login-logs?page=1&page_size=5", json::object(), alice, "200", 0},
      {"GET", "/api/v1/current-user", json::object(), "", "401", 401},
      {"GET", "/api/v1/nowhere", json::object(), alice, "404", 404},
      {"POST", "/api/v1/user/online-status", {{"status", "busy"}}, alice, "200", 400},
      {"get", "/api/v1/user/online-status", json::object(), alice, "200", 0},
  };
  std::map<std::string, const Case*> sent;
  // Every request is sent before any answer is read, so all of them are in flight together; each
  // id maps back to its case.
  for (const auto& c : cases) sent[ws.sendRequest(c.method, c.path, c.body, c.token)] = &c;

  std::set<std::string> answered;
  // Answers may arrive in any order and are matched by their X-Request-ID alone.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto f = ws.waitFor([](const json& f) { return f.value("type", "") == "resp"; });
    ASSERT_TRUE(f) << "answer " << i << " missing";
    std::string id = (*f)["headers"]["X-Request-ID"];
    ASSERT_TRUE(sent.count(id)) << id;
    // insert fails on a repeated id, so each request is answered only once.
    EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << id;
    const Case& c = *sent[id];
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ((*f)["headers"]["X-Code"], c.xcode);
    EXPECT_EQ((*f)["body"]["code"], c.code);
    EXPECT_TRUE((*f)["body"].contains("message"));
    if (c.path == "/api/v1/current-user" && c.code == 0) EXPECT_EQ((*f)["body"]["data"]["user_id"], aliceId);
  }
  // The presence written over the channel is the one REST reads.
  EXPECT_EQ(server.api().get("/user/online-status", alice).data()["status"], 2);
}

TEST_F(Channel, AnUnauthenticatedSocketIsClosedAfterTheTimeOut) {
  WsClient silent(server.port());
  WsClient refused(server.port());
  WsClient signedIn(server.port());
  // A bogus token gets a 401 answer over the socket, but the socket stays unauthenticated.
  auto r = refused.call("GET", "/api/v1/current-user", json::object(), "bogus");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["headers"]["X-Code"], "401");
  ASSERT_TRUE(signedIn.authenticate(alice));

  // Three seconds is well past the 300 ms time-out.
  EXPECT_TRUE(silent.waitClosed(3s));
  EXPECT_TRUE(refused.waitClosed(3s));  // a refused sign-in is no sign-in
  // An authenticated socket outlasts twice the time-out.
  EXPECT_FALSE(signedIn.waitClosed(600ms));
  EXPECT_TRUE(signedIn.call("GET", "/api/v1/user/online-status", json::object(), alice));
}

TEST_F(Channel, PingsAndUnreadableFramesGetNoAnswerAndKeepTheSocket) {
  WsClient ws(server.port());
  ASSERT_TRUE(ws.authenticate(alice));
  ws.sendText(R"({"type":"ping"})");
  ws.sendText("not json at all");
  ws.sendText(R"({"type":"something-else"})");
  ws.sendText(R"({"path":"/api/v1/current-user"})");  // no id, no method: nothing to answer
  // An empty method with a request id still gets an answer, with a non-zero code.
  auto bad = ws.call("", "/api/v1/current-user", json::object(), alice);
  ASSERT_TRUE(bad);  // an id but no usable method: an answer saying so
  EXPECT_NE((*bad)["body"]["code"], 0);
  EXPECT_TRUE(ws.call("GET", "/api/v1/current-user", json::object(), alice));
  EXPECT_EQ(ws.pending(), 0u);
}

TEST_F(Channel, NotificationsReachExactlyTheSocketsTheyConcern) {
  // The last argument is the stored presence: bob is online, and dave, at 0, is offline.
  std::int64_t bobId = server.createUser(tenant, "bob", "13800002222", "agent", "active", 1);
  server.createUser(tenant, "dave", "13800004444", "agent", "active", 0);  // offline
  std::string other = server.createTenant("乙公司");
  server.createUser(other, "carol", "13800003333", "agent", "active", 1);

  // Signed in before the sockets open: they have 300 ms to authenticate.
  std::string bob = server.login("bob"), dave = server.login("dave"), carol = server.login("carol");
  WsClient alice1(server.port()), alice2(server.port()), bobWs(server.port()), daveWs(server.port()),
      carolWs(server.port()), anonymous(server.port());
  ASSERT_TRUE(alice1.authenticate(alice));
  ASSERT_TRUE(alice2.authenticate(alice));
  ASSERT_TRUE(bobWs.authenticate(bob));
  ASSERT_TRUE(daveWs.authenticate(dave));
  ASSERT_TRUE(carolWs.authenticate(carol));
  std::vector<WsClient*> everyone = {&alice1, &alice2, &bobWs, &daveWs, &carolWs, &anonymous};

  // Waits up to 250 ms on each client in the fixed everyone order, so the result can be compared
  // with a vector in that order.
  auto receivers = [&](const std::string& event) {
    std::vector<WsClient*> got;
    for (auto* c : everyone)
      if (c->waitForNotify(event, 250ms)) got.push_back(c);
    return got;
  };

  // A presence change is the user's own business: both of alice's sockets, nobody else's.
  ASSERT_EQ(server.api().post("/user/online-status", {{"status", 1}}, alice).code(), 0);
  // Alice1's copy is taken here, so the receivers check that follows expects only alice2.
  auto alert = alice1.waitForNotify("agent_status_changed");
  ASSERT_TRUE(alert);
  EXPECT_EQ((*alert)["data"]["user_id"], aliceId);
  EXPECT_EQ((*alert)["data"]["status"], 1);
  EXPECT_EQ(receivers("agent_status_changed"), (std::vector<WsClient*>{&alice2}));

  // Tenant-wide: the online agents of that tenant only (alice now online, bob online; dave
  // offline; carol in another tenant).
  auto& hub = server.app().hub();
  // The return value counts deliveries: alice's two sockets plus bob's make 3.
  EXPECT_EQ(hub.notifyTenantOnlineAgents(tenant, "session_update", {{"session_id", "s-1"}}), 3u);
  EXPECT_EQ(receivers("session_update"), (std::vector<WsClient*>{&alice1, &alice2, &bobWs}));

  // Delivery to one user reaches bob's single socket.
  EXPECT_EQ(hub.notifyUser(bobId, "message_receive", {{"msg_id", 7}}), 1u);
  EXPECT_EQ(receivers("message_receive"), (std::vector<WsClient*>{&bobWs}));

  // Going offline takes alice out of tenant-wide delivery at once.
  ASSERT_EQ(server.api().post("/user/online-status", {{"status", 0}}, alice).code(), 0);
  // Takes the presence notices this change sends, so they stay out of the next checks.
  receivers("agent_status_changed");
  // Only bob is still an online agent of the tenant.
  EXPECT_EQ(hub.notifyTenantOnlineAgents(tenant, "session_update", {{"session_id", "s-2"}}), 1u);
  EXPECT_EQ(receivers("session_update"), (std::vector<WsClient*>{&bobWs}));
}

TEST_F(Channel, AClosedSocketLeavesTheHub) {
  auto& hub = server.app().hub();
  {
    WsClient ws(server.port());
    ASSERT_TRUE(ws.authenticate(alice));
    EXPECT_EQ(hub.connectionCount(), 1u);
  }
  // The hub's count drops only after the server handles the close, so it is polled for up to 100 ×
  // 10 ms before the check.
  for (int i = 0; i < 100 && hub.connectionCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hub.connectionCount(), 0u);
  // A user with no sockets left gets no deliveries.
  EXPECT_EQ(hub.notifyUser(aliceId, "agent_status_changed", json::object()), 0u);
}

}  // namespace
}  // namespace velmora::test
