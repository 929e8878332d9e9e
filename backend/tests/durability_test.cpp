// Records outlive the process: after a clean stop and after kill -9, a new process on the same
// data folder finds everything that was answered as written.
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace velmora::test {
namespace {

std::string signIn(const Api& api, const std::string& account, const std::string& password) {
  auto r = api.post("/login", {{"account", account}, {"password", password}});
  EXPECT_EQ(r.code(), 0) << r.body;
  return r.data().value("token", "");
}

std::string registerByPhone(const Api& api, const std::string& phone) {
  auto c = api.get("/captcha/generate").data();
  std::smatch m;
  std::string q = c["question"];
  std::regex_match(q, m, std::regex(R"((\d+) \+ (\d+) = \?)"));
  auto sms = api.post("/sms/send", {{"phone", phone}, {"captcha_id", c["captcha_id"]},
                                    {"answer", std::to_string(std::stoi(m[1]) + std::stoi(m[2]))}});
  EXPECT_EQ(sms.code(), 0) << sms.body;
  auto reg = api.post("/register", {{"phone", phone}, {"sms_code", sms.data()["code"]}, {"password", "durable-1"}});
  EXPECT_EQ(reg.code(), 0) << reg.body;
  return signIn(api, phone, "durable-1");
}

TEST(Durability, RecordsSurviveACleanStopAndAKill) {
  TempDir dir;
  std::string token;
  {
    BackendProcess first(dir.path(), {"--demo", "--demo-password", "Demo#pass1"});
    Api api(first.port());
    token = registerByPhone(api, "15000000001");
    ASSERT_EQ(api.put("/user/profile", {{"real_name", "持久"}}, token).code(), 0);
    EXPECT_EQ(first.stop(SIGTERM), 0);  // a clean shutdown exits 0
  }
  {
    BackendProcess second(dir.path(), {"--demo", "--demo-password", "ignored-now"});
    Api api(second.port());
    // The token, the profile and the demo accounts (seeded once, not again) are all there.
    auto me = api.get("/current-user", token);
    ASSERT_EQ(me.code(), 0) << me.body;
    EXPECT_EQ(me.data()["real_name"], "持久");
    signIn(api, "13800000002", "Demo#pass1");
    EXPECT_EQ(api.post("/login", {{"account", "13800000002"}, {"password", "ignored-now"}}).code(), 1001);

    ASSERT_EQ(api.put("/user/profile", {{"real_name", "挺住"}}, token).code(), 0);
    ASSERT_EQ(api.post("/user/online-status", {{"status", 3}}, token).code(), 0);
    EXPECT_EQ(second.stop(SIGKILL), 128 + SIGKILL);
  }
  {
    BackendProcess third(dir.path());
    Api api(third.port());
    auto me = api.get("/current-user", token);
    ASSERT_EQ(me.code(), 0) << me.body;
    EXPECT_EQ(me.data()["real_name"], "挺住");
    EXPECT_EQ(api.get("/user/online-status", token).data()["status"], 3);
    auto logs = api.get("/user/login-logs", token).data();
    EXPECT_EQ(logs["total"], 1);
  }
}

TEST(Durability, StartUpRefusesBadArguments) {
  TempDir dir;
  for (std::vector<std::string> args : {std::vector<std::string>{"--listen", "nohost"},
                                        std::vector<std::string>{"--demo", "--demo-password", "123"},
                                        std::vector<std::string>{"--bogus"}}) {
    EXPECT_THROW(BackendProcess(dir.path(), args), std::runtime_error);
  }
}

}  // namespace
}  // namespace velmora::test
