// The account operations: human check, mock SMS, registration, password reset, profile,
// username check, password change, presence and the login history.
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace velmora::test {
namespace {

using std::chrono::seconds;

// Members are initialised in declaration order: api and tenant both use server, so server must
// stay first.
class Account : public ::testing::Test {
 protected:
  TestServer server;
  Api api = server.api();
  std::string tenant = server.createTenant("甲公司");

  // A challenge and its right answer, worked out from the text question.
  std::pair<std::string, std::string> captcha() {
    // Each call issues a new challenge, and the answer it returns is meant for that one challenge
    // only.
    auto d = api.get("/captcha/generate").data();
    std::smatch m;
    std::string q = d["question"];
    // The question must match "<a> + <b> = ?"; for example, "3 + 4 = ?" gives the answer "7".
    EXPECT_TRUE(std::regex_match(q, m, std::regex(R"((\d+) \+ (\d+) = \?)"))) << q;
    return {d["captcha_id"], std::to_string(std::stoi(m[1]) + std::stoi(m[2]))};
  }
  // Solves a fresh challenge for each send, because a challenge is spent by its first answer.
  HttpReply sendSms(const std::string& phone) {
    auto [id, answer] = captcha();
    return api.post("/sms/send", {{"phone", phone}, {"captcha_id", id}, {"answer", answer}});
  }
  std::string smsCode(const std::string& phone) {
    auto r = sendSms(phone);
    EXPECT_EQ(r.code(), 0) << r.body;
    // The mock sender echoes the code in data.code; an empty string comes back if that member is
    // absent.
    return r.data().value("code", "");
  }
};

TEST_F(Account, CaptchaOffersTextAndAnSvgImage) {
  auto d = api.get("/captcha/generate").data();
  EXPECT_FALSE(d["captcha_id"].get<std::string>().empty());
  std::string image = d["question_image"];
  // rfind at position 0 returns 0 only when the image starts with the SVG data-URL prefix.
  EXPECT_EQ(image.rfind("data:image/svg+xml;base64,", 0), 0u);
  // Two generations give different ids.
  EXPECT_NE(api.get("/captcha/generate").data()["captcha_id"], d["captcha_id"]);
}

TEST_F(Account, RegisterThenSignInThenResetThePassword) {
  std::string phone = "13912345678";
  auto sent = sendSms(phone);
  ASSERT_EQ(sent.code(), 0) << sent.body;
  // mock being true means no real message was sent and the code came back in the reply.
  EXPECT_EQ(sent.data()["mock"], true);
  std::string code = sent.data()["code"];
  // The code is exactly six digits.
  EXPECT_TRUE(std::regex_match(code, std::regex(R"(\d{6})")));

  auto reg = api.post("/register", {{"phone", phone}, {"sms_code", code}, {"password", "first-pass"}});
  ASSERT_EQ(reg.code(), 0) << reg.body;
  // The new account signs in with its phone number as the account name.
  std::string token = server.login(phone, "first-pass");
  auto me = api.get("/current-user", token).data();
  EXPECT_EQ(me["phone"], phone);
  EXPECT_EQ(me["role"], "tenant_admin");  // a registration opens its own tenant
  EXPECT_FALSE(me["tenant_id"].get<std::string>().empty());
  // The code was used up by the registration.
  EXPECT_EQ(api.post("/register", {{"phone", "13912345679"}, {"sms_code", code}, {"password", "x-pass-1"}}).code(), 1004);

  EXPECT_EQ(api.post("/forgot-password", {{"phone", phone}}).code(), 0);
  // Sixty-one seconds clears the per-phone sending limit that the first send started, which the
  // SMS test shows lasts 60 seconds.
  server.app().clock().advance(seconds(61));
  std::string resetCode = smsCode(phone);
  auto reset = api.post("/reset-password", {{"phone", phone}, {"sms_code", resetCode}, {"new_password", "second-pass"}});
  ASSERT_EQ(reset.code(), 0) << reset.body;
  EXPECT_EQ(api.get("/current-user", token).status, 401);  // sign-ins made before the reset end
  EXPECT_EQ(api.post("/login", {{"account", phone}, {"password", "first-pass"}}).code(), 1001);
  server.login(phone, "second-pass");
}

TEST_F(Account, SmsSendingIsGuardedByTheChallengeAndLimitedPerPhone) {
  auto [id, answer] = captcha();
  auto wrong = api.post("/sms/send", {{"phone", "13700000001"}, {"captcha_id", id}, {"answer", answer + "1"}});
  // 1003 is the code for a failed challenge.
  EXPECT_EQ(wrong.code(), 1003);
  // A challenge is good for one answer, right or wrong.
  EXPECT_EQ(api.post("/sms/send", {{"phone", "13700000001"}, {"captcha_id", id}, {"answer", answer}}).code(), 1003);

  auto [late, lateAnswer] = captcha();
  // After 301 seconds the correctly answered challenge is refused, so a challenge lives for less
  // than that.
  server.app().clock().advance(seconds(301));
  EXPECT_EQ(api.post("/sms/send", {{"phone", "13700000001"}, {"captcha_id", late}, {"answer", lateAnswer}}).code(), 1003);

  struct Case {
    json body;
    const char* message;
  };
  // Each malformed request must be refused with a message containing the fragment: a phone
  // starting with 12 is invalid, a missing id, a blank answer and an unknown id.
  const Case cases[] = {
      {{{"phone", "12700000001"}, {"captcha_id", "x"}, {"answer", "1"}}, "请输入正确的手机号"},
      {{{"phone", "13700000001"}, {"answer", "1"}}, "安全验证"},
      {{{"phone", "13700000001"}, {"captcha_id", "x"}, {"answer", " "}}, "计算结果"},
      {{{"phone", "13700000001"}, {"captcha_id", "no-such-captcha"}, {"answer", "3"}}, "安全验证已失效"},
  };
  for (const auto& c : cases) {
    auto r = api.post("/sms/send", c.body);
    EXPECT_NE(r.code(), 0);
    EXPECT_NE(r.message().find(c.message), std::string::npos) << c.body.dump() << " → " << r.message();
  }
  // None of the refused attempts stored a code for this phone.
  EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM sms_codes WHERE phone = ?1", "13700000001"), "0");

  ASSERT_FALSE(smsCode("13700000001").empty());
  auto again = sendSms("13700000001");
  // A second send inside the window gets 429, with data not an object.
  EXPECT_EQ(again.code(), 429);
  EXPECT_FALSE(again.data().is_object());
  EXPECT_EQ(sendSms("13700000002").code(), 0);  // the limit is per phone
  // Exactly 60 seconds after the first send is enough for the next one.
  server.app().clock().advance(seconds(60));
  EXPECT_EQ(sendSms("13700000001").code(), 0);
}

TEST_F(Account, SmsCodesExpireAndWithstandGuessing) {
  std::string phone = "13600000001";
  std::string code = smsCode(phone);
  // Picks a six-digit guess that is sure to differ from the real code.
  std::string wrongCode = code == "000000" ? "111111" : "000000";
  auto attempt = [&](const std::string& c) {
    return api.post("/register", {{"phone", phone}, {"sms_code", c}, {"password", "good-pass"}});
  };
  // The first five wrong guesses are each reported as wrong, not as expired.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt(wrongCode).message(), "短信验证码错误");
  // Five wrong guesses spend the code, even for the right one afterwards.
  EXPECT_EQ(attempt(code).message(), "短信验证码已失效，请重新获取");
  // No account was created by any of the six attempts.
  EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM users WHERE phone = ?1", phone), "0");

  // Clears the 60-second sending limit before a second code is requested.
  server.app().clock().advance(seconds(61));
  std::string second = smsCode(phone);
  // 301 seconds after sending, the unused code has expired, so its lifetime is under that.
  server.app().clock().advance(seconds(301));
  EXPECT_EQ(attempt(second).message(), "短信验证码已失效，请重新获取");
  EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM users WHERE phone = ?1", phone), "0");
}

TEST_F(Account, RegistrationAndResetRefuseWhatTheyMust) {
  server.createUser(tenant, "taken", "13500000001", "agent");
  // A valid code for the taken phone, used by the first case and later by the reset.
  std::string code = smsCode("13500000001");
  struct Case {
    const char* path;
    json body;
    const char* message;
  };
  // The password cases carry a made-up code yet get the "6-32" length message, so the password
  // length is checked before the code; lengths 5 and 33 are both outside the range.
  const Case cases[] = {
      {"/register", {{"phone", "13500000001"}, {"sms_code", code}, {"password", "abcdef"}}, "已注册"},
      {"/register", {{"phone", "13500000002"}, {"sms_code", "123456"}, {"password", "abcde"}}, "6-32"},
      {"/register", {{"phone", "13500000002"}, {"sms_code", "123456"}, {"password", std::string(33, 'a')}}, "6-32"},
      {"/register", {{"phone", "1350000000"}, {"sms_code", "123456"}, {"password", "abcdef"}}, "手机号"},
      {"/register", {{"phone", "13500000002"}, {"password", "abcdef"}}, "sms_code"},
      {"/reset-password", {{"phone", "13500000009"}, {"sms_code", "123456"}, {"new_password", "abcdef"}}, "未注册"},
      {"/forgot-password", {{"phone", "13500000009"}}, "未注册"},
  };
  for (const auto& c : cases) {
    auto r = api.post(c.path, c.body);
    EXPECT_NE(r.code(), 0) << c.body.dump();
    EXPECT_NE(r.message().find(c.message), std::string::npos) << c.body.dump() << " → " << r.message();
  }
  // None of the refused registrations for 13500000002 created an account.
  EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM users WHERE phone = ?1", "13500000002"), "0");
  // The refused registration of a taken phone did not spend the code: a reset still takes it.
  EXPECT_EQ(api.post("/reset-password", {{"phone", "13500000001"}, {"sms_code", code}, {"new_password", "newpass1"}}).code(), 0);
}

TEST_F(Account, ProfileUpdateAndUsernameCheck) {
  server.createUser(tenant, "bob", "13800002222", "agent");
  server.createUser(server.createTenant("乙公司"), "carol", "13800003333", "agent");
  server.createUser(tenant, "alice", "13800001111", "agent");
  std::string token = server.login("alice");

  // Taken names, in this tenant or another, whatever the letter case: HTTP 409 with "已占用".
  for (const char* name : {"bob", "CAROL"}) {
    auto r = api.get(std::string("/user/check-username?username=") + name, token);
    EXPECT_EQ(r.status, 409) << name;
    EXPECT_NE(r.message().find("已占用"), std::string::npos) << name;
  }
  EXPECT_EQ(api.get("/user/check-username?username=alice", token).code(), 0);  // one's own
  EXPECT_EQ(api.get("/user/check-username?username=alice_2", token).code(), 0);
  // A hyphen is not allowed in a username, giving 400; the underscore in alice_2 is allowed.
  EXPECT_EQ(api.get("/user/check-username?username=a-b", token).code(), 400);

  // Several fields change in one request, and the reply echoes the updated account.
  auto r = api.put("/user/profile",
                   {{"username", "alice_2"}, {"real_name", "爱丽丝"}, {"email", "a@b.cn"}, {"phone", "13800004444"}}, token);
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.data()["username"], "alice_2");
  EXPECT_EQ(r.data()["real_name"], "爱丽丝");
  EXPECT_EQ(r.data()["phone"], "13800004444");
  // The new phone number now works as the sign-in account.
  server.login("13800004444");

  struct Case {
    json body;
    const char* message;
  };
  // Each refusal must name its reason; the "Bob" case shows the name clash ignores letter case,
  // and the 153-character real name is past the 50 in the message.
  const Case refused[] = {
      {{{"username", "Bob"}}, "已占用"},
      {{{"phone", "13800002222"}}, "其他账号"},
      {{{"email", "not-an-address"}}, "邮箱"},
      {{{"phone", "12800000000"}}, "手机号"},
      {{{"real_name", std::string(51 * 3, 'x')}}, "50"},
  };
  for (const auto& c : refused) {
    auto bad = api.put("/user/profile", c.body, token);
    EXPECT_NE(bad.code(), 0) << c.body.dump();
    EXPECT_NE(bad.message().find(c.message), std::string::npos) << bad.message();
  }
  // The refused updates left every earlier value in place.
  auto me = api.get("/current-user", token).data();
  EXPECT_EQ(me["username"], "alice_2");
  EXPECT_EQ(me["phone"], "13800004444");
  EXPECT_EQ(me["email"], "a@b.cn");

  // Without a phone the account still signs in by its username.
  ASSERT_EQ(api.put("/user/profile", {{"phone", ""}}, token).code(), 0);
  server.login("alice_2");
}

TEST_F(Account, ChangingThePasswordEndsEverySignIn) {
  server.createUser(tenant, "alice", "13800001111", "agent");
  std::string token = server.login("alice");
  // A second, separate sign-in, to show that a password change ends it as well.
  std::string other = server.login("alice");
  auto wrong = api.post("/user/change-password", {{"old_password", "nope"}, {"new_password", "brand-new"}}, token);
  // A wrong current password is a refusal, not an expired sign-in: HTTP 200 with a message, not
  // 401.
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(wrong.message(), "当前密码错误");
  // A new password that is too short is refused with 400 and changes nothing, so kPassword still
  // works as the old password on the next line.
  EXPECT_EQ(api.post("/user/change-password", {{"old_password", kPassword}, {"new_password", "short"}}, token).code(), 400);

  ASSERT_EQ(api.post("/user/change-password", {{"old_password", kPassword}, {"new_password", "brand-new"}}, token).code(), 0);
  EXPECT_EQ(api.get("/current-user", token).status, 401);
  EXPECT_EQ(api.get("/current-user", other).status, 401);
  server.login("alice", "brand-new");
}

TEST_F(Account, PresenceReadAndWrite) {
  server.createUser(tenant, "alice", "13800001111", "agent");
  std::string token = server.login("alice");
  auto d = api.get("/user/online-status", token).data();
  // A new account starts with status 0.
  EXPECT_EQ(d["status"], 0);
  // Six statuses, 0 to 5, each at the index equal to its code.
  ASSERT_EQ(d["all_status"].size(), 6u);
  EXPECT_EQ(d["all_status"][1], (json{{"code", 1}, {"name", "在线"}}));
  EXPECT_EQ(d["all_status"][5], (json{{"code", 5}, {"name", "隐身"}}));

  EXPECT_EQ(api.post("/user/online-status", {{"status", 2}}, token).data()["status"], 2);
  EXPECT_EQ(api.get("/user/online-status", token).data()["status"], 2);
  // Refused inputs: -1 and 6 are out of range, "2" is a string, not a number, and an empty body
  // has no status.
  for (json bad : {json{{"status", -1}}, json{{"status", 6}}, json{{"status", "2"}}, json::object()})
    EXPECT_EQ(api.post("/user/online-status", bad, token).code(), 400) << bad.dump();
  // None of the refused writes changed the stored status.
  EXPECT_EQ(api.get("/user/online-status", token).data()["status"], 2);
}

TEST_F(Account, LoginHistoryFiltersAndPages) {
  server.createUser(tenant, "alice", "13800001111", "agent");
  server.createUser(tenant, "bob", "13800002222", "agent");
  auto& clock = server.app().clock();
  // Three sign-ins a day apart; the date filter is checked against their recorded times.
  std::vector<std::string> tokens;
  for (int i = 0; i < 3; ++i) {
    // The third argument is remember: a plain token lasts 24 h, and tokens[0] must still be valid
    // after the 72 h advanced below so that it can sign out.
    tokens.push_back(server.login("alice", kPassword, true));
    clock.advance(std::chrono::hours(24));
  }
  // Signing out adds a logout entry to alice's history.
  ASSERT_EQ(api.post("/logout", json::object(), tokens[0]).code(), 0);
  server.login("bob");
  std::string token = server.login("alice");

  auto all = api.get("/user/login-logs", token).data();
  // Three sign-ins, one logout and the latest sign-in make five.
  EXPECT_EQ(all["total"], 5);  // bob's sign-in is not among them
  ASSERT_EQ(all["list"].size(), 5u);
  for (const auto& e : all["list"]) EXPECT_EQ(e["username"], "alice");
  // The list is ordered newest first, so entry 4 is the earliest sign-in.
  EXPECT_GE(all["list"][0]["created_at"].get<std::string>(), all["list"][4]["created_at"].get<std::string>());

  auto logouts = api.get("/user/login-logs?operation=logout", token).data();
  EXPECT_EQ(logouts["total"], 1);
  EXPECT_EQ(logouts["list"][0]["operation"], "logout");

  auto page2 = api.get("/user/login-logs?page=2&page_size=2", token).data();
  EXPECT_EQ(page2["total"], 5);
  ASSERT_EQ(page2["list"].size(), 2u);
  // With two per page, page 2 holds the third and fourth entries overall, so its first id is
  // all.list[2].
  EXPECT_EQ(page2["list"][0]["id"], all["list"][2]["id"]);
  // A page past the end gives an empty list, not an error.
  EXPECT_EQ(api.get("/user/login-logs?page=9&page_size=2", token).data()["list"].size(), 0u);

  // A day filter in China Standard Time: the first sign-in's calendar day holds it alone.
  std::string firstAt = all["list"][4]["created_at"];
  // Adding eight hours turns the stored time into China Standard Time before the date is taken;
  // for example, a sign-in stored at 20:00 falls on the next calendar day at 04:00.
  auto t = *backend::parseTime(firstAt) + std::chrono::hours(8);
  // The first ten characters are the date part that the filter takes.
  std::string day = backend::formatTime(t).substr(0, 10);
  auto oneDay = api.get("/user/login-logs?start_date=" + day + "&end_date=" + day, token).data();
  // The other sign-ins are at least 24 h later, so they fall on other days.
  ASSERT_EQ(oneDay["total"], 1);
  EXPECT_EQ(oneDay["list"][0]["created_at"], firstAt);

  // Refused in turn: an unknown operation, an impossible date, a page size over 100 and a page
  // that is not a number.
  for (const char* bad : {"operation=signin", "start_date=2026-02-30", "page_size=101", "page=x"})
    EXPECT_EQ(api.get(std::string("/user/login-logs?") + bad, token).code(), 400) << bad;
}

}  // namespace
}  // namespace velmora::test
