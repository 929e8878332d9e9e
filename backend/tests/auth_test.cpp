// Signing in and out, bearer tokens, their expiry and renewal.
#include "fixtures.hpp"
#include "ws/hub.hpp"

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

using std::chrono::hours;

// server is declared first because the tenant, user and api members below are all built from it.
class Auth : public ::testing::Test {
 protected:
  TestServer server;
  std::string tenant = server.createTenant("甲公司");
  std::int64_t agentId = server.createUser(tenant, "alice", "13800001111", "agent");
  Api api = server.api();
};

TEST_F(Auth, SignInByPhoneOrUsernameAnswersTokenAndUserInfo) {
  // The padded phone number signs in too, so surrounding spaces are trimmed.
  for (const char* account : {"13800001111", "alice", " 13800001111 "}) {
    SCOPED_TRACE(account);
    auto r = api.post("/login", {{"account", account}, {"password", kPassword}, {"remember", false}});
    ASSERT_EQ(r.code(), 0) << r.body;
    auto d = r.data();
    // Tokens are at least 40 characters long.
    EXPECT_GE(d["token"].get<std::string>().size(), 40u);
    auto info = d["user_info"];
    EXPECT_EQ(info["user_id"], agentId);
    EXPECT_EQ(info["tenant_id"], tenant);
    EXPECT_EQ(info["username"], "alice");
    EXPECT_EQ(info["role"], "agent");
    EXPECT_EQ(info["status"], "active");
    EXPECT_EQ(info["phone"], "13800001111");
    EXPECT_FALSE(info["created_at"].get<std::string>().empty());
    EXPECT_EQ(api.get("/current-user", d["token"]).data()["user_id"], agentId);
  }
  // Only a hash of the token is stored.
  auto token = server.login("alice");
  // The raw token appears in no token_hash, so what is stored differs from what the client holds.
  EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM tokens WHERE token_hash = ?1", token), "0");
}

TEST_F(Auth, RefusedSignInsGiveOneMessageAndNoToken) {
  server.createUser(tenant, "dora", "13800002222", "agent", "inactive");
  // A user in a suspended tenant is refused even though the user is active.
  std::string closed = server.createTenant("停用公司", "suspended");
  server.createUser(closed, "erin", "13800003333", "tenant_admin");
  struct Case {
    const char* account;
    const char* password;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"13800001111", "wrong-password", 1001, "账号或密码错误"},
      {"13899999999", kPassword, 1001, "账号或密码错误"},  // unknown: same answer
      {"13800002222", kPassword, 1002, "禁用"},
      {"13800003333", kPassword, 1002, "企业已停用"},
      {"", kPassword, 400, "请输入手机号"},
      {"13800001111", "", 400, "请输入密码"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.account) + "/" + c.password);
    auto r = api.post("/login", {{"account", c.account}, {"password", c.password}});
    EXPECT_EQ(r.status, 200);  // a refusal is not an expired sign-in
    EXPECT_EQ(r.code(), c.code) << r.body;
    EXPECT_NE(r.message().find(c.message), std::string::npos) << r.message();
    // A refusal carries no token: data is null.
    EXPECT_TRUE(r.data().is_null());
  }
  // No refused attempt left a login log row that carries a username.
  EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM login_logs WHERE username <> ?1", ""), "0");
}

TEST_F(Auth, MissingUnknownExpiredAndRevokedTokensAnswer401) {
  std::string revoked = server.login("alice");
  ASSERT_EQ(api.post("/logout", json::object(), revoked).code(), 0);
  std::string expiring = server.login("alice");
  std::string remembered = server.login("alice", kPassword, true);
  server.app().clock().advance(hours(25));  // past a plain token's 24 h, inside 30 days

  struct Case {
    const char* what;
    Headers headers;
  };
  const Case cases[] = {
      {"no header", {}},
      {"another scheme", {{"Authorization", "Basic " + remembered}}},
      {"empty bearer", {{"Authorization", "Bearer "}}},
      {"unknown token", {{"Authorization", "Bearer not-a-real-token"}}},
      {"expired token", {{"Authorization", "Bearer " + expiring}}},
      {"revoked token", {{"Authorization", "Bearer " + revoked}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Goes straight through httpRequest so each case controls exactly which headers are sent.
    auto r = httpRequest(server.port(), "GET", "/api/v1/current-user", {}, c.headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.code(), 401);
    EXPECT_FALSE(r.message().empty());
  }
  // At 25 h the remembered token still works.
  EXPECT_EQ(api.get("/current-user", remembered).code(), 0);
  // Another 30 days puts it past its 30-day life.
  server.app().clock().advance(hours(24 * 30));
  EXPECT_EQ(api.get("/current-user", remembered).status, 401);
}

TEST_F(Auth, ATokenNearItsEndIsRenewedOnceAndTheOldOneLastsItsLife) {
  std::string old = server.login("alice");
  EXPECT_FALSE(api.get("/current-user", old).data().contains("new_token"));  // fresh: no renewal

  server.app().clock().advance(hours(19));  // 5 h left of 24: inside the last quarter
  auto first = api.get("/current-user", old);
  ASSERT_TRUE(first.data().contains("new_token")) << first.body;
  std::string fresh = first.data()["new_token"];
  EXPECT_NE(fresh, old);
  // The second request with the old token in its last quarter gets no new_token: only the first
  // one triggers a renewal.
  EXPECT_FALSE(api.get("/user/online-status", old).data().contains("new_token"));  // once per token

  // 25 h after sign-in the old token has expired at its original 24 h; renewal did not extend it.
  server.app().clock().advance(hours(6));  // the old token's life is over
  EXPECT_EQ(api.get("/current-user", old).status, 401);
  auto r = api.get("/current-user", fresh);
  EXPECT_EQ(r.code(), 0);
  // The fresh token is only 6 h into its life, so it is not renewed.
  EXPECT_FALSE(r.data().contains("new_token"));
}

TEST_F(Auth, RenewalIsNotSpentOnTheChannel) {
  std::string token = server.login("alice");
  server.app().clock().advance(hours(20));
  WsClient ws(server.port());
  // At 20 h, with 4 h left, this token is due for renewal.
  auto resp = ws.call("GET", "/api/v1/current-user", json::object(), token);
  ASSERT_TRUE(resp);
  // The channel answer carries no new_token, and the REST call after it still gets one, so the
  // channel neither issues nor uses up the renewal.
  EXPECT_FALSE((*resp)["body"]["data"].contains("new_token"));
  EXPECT_TRUE(api.get("/current-user", token).data().contains("new_token"));
}

TEST_F(Auth, SignInAndOutAreLoggedWithAddressAndBrowser) {
  auto in = api.send("POST", "/login", json{{"account", "alice"}, {"password", kPassword}}.dump(), {},
                     {{"User-Agent", "Mozilla/5.0 Chrome/120"}});
  std::string token = in.data()["token"];
  // From a proxy on this machine, the address it forwards is the one recorded.
  auto out = api.send("POST", "/logout", "", token,
                      {{"User-Agent", "Mozilla/5.0 Firefox/121"}, {"X-Forwarded-For", "203.0.113.9, 198.51.100.7"}});
  ASSERT_EQ(out.code(), 0) << out.body;
  EXPECT_EQ(api.get("/current-user", token).status, 401);

  std::string other = server.login("alice");
  auto logs = api.get("/user/login-logs", other).data();
  // Newest first: the later sign-in, then the logout, then the first sign-in.
  ASSERT_EQ(logs["total"], 3);
  auto list = logs["list"];
  EXPECT_EQ(list[1]["operation"], "logout");
  // The right-most address in X-Forwarded-For is the one recorded.
  EXPECT_EQ(list[1]["ip"], "198.51.100.7");
  EXPECT_EQ(list[1]["user_agent"], "Mozilla/5.0 Firefox/121");
  EXPECT_EQ(list[2]["operation"], "login");
  // With no forwarding header, the socket's own address is recorded.
  EXPECT_EQ(list[2]["ip"], "127.0.0.1");
  EXPECT_EQ(list[2]["user_agent"], "Mozilla/5.0 Chrome/120");
  EXPECT_EQ(list[2]["username"], "alice");
  EXPECT_EQ(list[2]["user_role"], "agent");
}

TEST_F(Auth, SigningOutTakesTheAgentOffline) {
  std::string token = server.login("alice");
  ASSERT_EQ(api.post("/user/online-status", {{"status", 1}}, token).code(), 0);
  ASSERT_EQ(api.post("/logout", json::object(), token).code(), 0);
  // Signing out resets the stored presence to 0.
  EXPECT_EQ(server.scalar("SELECT online_status FROM users WHERE username = ?1", "alice"), "0");
}

TEST_F(Auth, DisablingAUserEndsTheirSignIns) {
  std::string token = server.login("alice");
  {
    auto db = server.app().pool().acquire();
    db->prepare("UPDATE users SET status = 'inactive' WHERE id = ?1").bindAll(agentId).run();
  }
  // The existing token is refused at once, with no new sign-in needed.
  EXPECT_EQ(api.get("/current-user", token).status, 401);
}

}  // namespace
}  // namespace velmora::test
