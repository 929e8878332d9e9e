// Records outlive the process: after a clean stop and after kill -9, a new process on the same
// data folder finds everything that was answered as written.
#include "chat.hpp"
#include "fixtures.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <set>

namespace velmora::test {
namespace {

// Starts the backend as a real child process several times on one TempDir and checks what each
// later process reads back after the earlier one stopped cleanly with SIGTERM or was killed with
// SIGKILL. signIn and registerByPhone drive the public HTTP flow (captcha, SMS code, register,
// login) through Api, so every record under test is created as a client would create it. The token
// from the first process is reused by the later ones, so the tests also expect sign-in tokens to
// persist in the data folder. A last test checks that bad command-line arguments stop start-up.
std::string signIn(const Api& api, const std::string& account, const std::string& password) {
  auto r = api.post("/login", {{"account", account}, {"password", password}});
  EXPECT_EQ(r.code(), 0) << r.body;
  // A missing token yields an empty string instead of throwing; the EXPECT above has already
  // recorded the failure.
  return r.data().value("token", "");
}

std::string registerByPhone(const Api& api, const std::string& phone) {
  auto c = api.get("/captcha/generate").data();
  std::smatch m;
  std::string q = c["question"];
  // The question is parsed as "A + B = ?" and the sum is sent as the answer, so "3 + 4 = ?" is
  // answered with "7".
  std::regex_match(q, m, std::regex(R"((\d+) \+ (\d+) = \?)"));
  auto sms = api.post("/sms/send", {{"phone", phone}, {"captcha_id", c["captcha_id"]},
                                    {"answer", std::to_string(std::stoi(m[1]) + std::stoi(m[2]))}});
  EXPECT_EQ(sms.code(), 0) << sms.body;
  // The SMS code is taken from the /sms/send answer itself and used to register with a fixed
  // password.
  auto reg = api.post("/register", {{"phone", phone}, {"sms_code", sms.data()["code"]}, {"password", "durable-1"}});
  EXPECT_EQ(reg.code(), 0) << reg.body;
  return signIn(api, phone, "durable-1");
}

TEST(Durability, RecordsSurviveACleanStopAndAKill) {
  TempDir dir;
  std::string token;
  {
    // The first run seeds the demo accounts with the given demo password.
    BackendProcess first(dir.path(), {"--demo", "--demo-password", "Demo#pass1"});
    Api api(first.port());
    token = registerByPhone(api, "15000000001");
    ASSERT_EQ(api.put("/user/profile", {{"real_name", "持久"}}, token).code(), 0);
    EXPECT_EQ(first.stop(SIGTERM), 0);  // a clean shutdown exits 0
  }
  {
    // A different demo password shows whether seeding runs again: only the first password may
    // still work.
    BackendProcess second(dir.path(), {"--demo", "--demo-password", "ignored-now"});
    Api api(second.port());
    // The token, the profile and the demo accounts (seeded once, not again) are all there.
    auto me = api.get("/current-user", token);
    ASSERT_EQ(me.code(), 0) << me.body;
    EXPECT_EQ(me.data()["real_name"], "持久");
    signIn(api, "13800000002", "Demo#pass1");
    // The second run's password is refused with code 1001, so the accounts were not seeded a
    // second time.
    EXPECT_EQ(api.post("/login", {{"account", "13800000002"}, {"password", "ignored-now"}}).code(), 1001);

    ASSERT_EQ(api.put("/user/profile", {{"real_name", "挺住"}}, token).code(), 0);
    ASSERT_EQ(api.post("/user/online-status", {{"status", 3}}, token).code(), 0);
    // Killed with no warning right after two writes; the expected exit status is 128 plus the
    // signal number, as a shell reports a signal death.
    EXPECT_EQ(second.stop(SIGKILL), 128 + SIGKILL);
  }
  {
    // No flags at all: the data folder alone has to carry everything forward.
    BackendProcess third(dir.path());
    Api api(third.port());
    auto me = api.get("/current-user", token);
    ASSERT_EQ(me.code(), 0) << me.body;
    EXPECT_EQ(me.data()["real_name"], "挺住");
    // Presence status 3, set just before the kill, must be read back.
    EXPECT_EQ(api.get("/user/online-status", token).data()["status"], 3);
    auto logs = api.get("/user/login-logs", token).data();
    // The phone user signed in once, in the first run; later runs only reused the token, so
    // exactly one login log is expected.
    EXPECT_EQ(logs["total"], 1);
  }
}

TEST(Durability, ConversationsAndFilesSurviveAKillAndDemoDataIsSeededOnce) {
  TempDir dir;
  // A PDF header followed by 3000 bytes of 0x7f, so both the size and the exact bytes can be
  // compared after the restart.
  std::string sessionId, visitorToken, fileUrl, fileBytes = std::string("%PDF-1.4 durable\n") + std::string(3000, '\x7f');
  std::int64_t agentMsgId = 0;
  // Returns the sizes of the agent's served and waiting lists as a (my, pending) pair.
  auto demoCounts = [](const Api& api, const std::string& token) {
    auto my = api.get("/user/sessions?status=my", token).data()["list"];
    auto waiting = api.get("/user/sessions?status=pending", token).data()["list"];
    return std::make_pair(my.size(), waiting.size());
  };
  {
    BackendProcess first(dir.path(), {"--demo"});
    Api api(first.port());
    std::string li = signIn(api, "13800000002", "Velmora@2026");
    // The demo: agent_li serves one conversation with every stored kind of message, one waits.
    EXPECT_EQ(demoCounts(api, li), std::make_pair(std::size_t{1}, std::size_t{1}));
    auto mine = api.get("/user/sessions?status=my", li).data()["list"][0];
    auto messages = api.get("/user/sessions/" + mine["session_id"].get<std::string>() + "/messages", li).data()["list"];
    std::set<int> kinds;
    for (const auto& m : messages) {
      kinds.insert(m["msg_type"].get<int>());
      // Every message with a type other than 1 carries a file that must download with status 200
      // and exactly its stored file_size.
      if (m["msg_type"] != 1) {
        auto file = httpRequest(first.port(), "GET", m["file_url"]);
        EXPECT_EQ(file.status, 200) << m.dump();
        EXPECT_EQ(static_cast<std::int64_t>(file.body.size()), m["file_size"].get<std::int64_t>());
        if (m["msg_type"] == 2) {
          EXPECT_EQ(file.body.substr(1, 3), "PNG");
        }
        if (m["msg_type"] == 5) {
          EXPECT_EQ(file.body.substr(0, 4), "\x1a\x45\xdf\xa3");  // EBML header of a WebM file
          EXPECT_EQ(file.headers["content-type"], "video/webm");
        }
      }
    }
    // The demo conversation must contain exactly the types {1, 2, 4, 5}, no more and no fewer.
    EXPECT_EQ(kinds, (std::set<int>{1, 2, 4, 5}));
    // Five quick replies after the first seeding; the second run checks the count is still five.
    EXPECT_EQ(api.get("/tenant/replies", li).data()["total"], 5);

    // New records: a visitor's conversation with the robot, accepted and answered, and a file.
    std::string tenant = api.get("/current-user", li).data()["tenant_id"];
    auto opened = api.post("/visitor/session", {{"tenant_id", tenant}, {"name", "持久访客"}}).data();
    sessionId = opened["session_id"];
    visitorToken = opened["token"];
    EXPECT_EQ(opened["messages"][0]["send_type"], 3);  // the demo robot greets
    // The transfer phrase queues the robot-served session so that agent_li can accept it on the
    // next line.
    ASSERT_EQ(api.send("POST", "/visitor/messages/" + sessionId, json{{"content", "转人工"}}.dump(), visitorToken).code(), 0);
    ASSERT_EQ(api.send("PUT", "/user/sessions/" + sessionId + "/accept", "", li).code(), 0);
    auto up = upload(first.port(), li, "合同.pdf", fileBytes);
    ASSERT_EQ(up.code(), 0) << up.body;
    fileUrl = up.data()["url"];
    auto sent = api.post("/user/messages", {{"session_id", sessionId}, {"content", "[文件] 合同.pdf"}, {"msg_type", 4},
                                            {"file_url", fileUrl}}, li);
    ASSERT_EQ(sent.code(), 0) << sent.body;
    agentMsgId = sent.data()["msg_id"];
    // Killed right after the upload and the message, with no clean shutdown in between.
    EXPECT_EQ(first.stop(SIGKILL), 128 + SIGKILL);
  }
  {
    BackendProcess second(dir.path(), {"--demo"});
    Api api(second.port());
    std::string li = signIn(api, "13800000002", "Velmora@2026");
    // The session accepted in the first run now counts under "my", giving 2; pending stays 1, so
    // the demo's waiting session was not added again.
    EXPECT_EQ(demoCounts(api, li), std::make_pair(std::size_t{2}, std::size_t{1}));  // nothing seeded twice
    EXPECT_EQ(api.get("/tenant/replies", li).data()["total"], 5);
    auto seen = api.get("/visitor/messages/" + sessionId, visitorToken).data();
    // Status 1 is the accepted state the session was left in before the kill.
    EXPECT_EQ(seen["status"], 1);
    EXPECT_EQ(seen["list"].back()["id"], agentMsgId);
    EXPECT_EQ(seen["list"].back()["file_url"], fileUrl);
    auto file = httpRequest(second.port(), "GET", fileUrl);
    EXPECT_EQ(file.body, fileBytes);
    // rfind with position 0 tests for a prefix: the stored file is served with a
    // Content-Disposition that begins with "attachment".
    EXPECT_EQ(file.headers["content-disposition"].rfind("attachment", 0), 0u);
  }
}

TEST(Durability, StartUpRefusesBadArguments) {
  TempDir dir;
  for (std::vector<std::string> args : {std::vector<std::string>{"--listen", "nohost"},
                                        std::vector<std::string>{"--demo", "--demo-password", "123"},
                                        std::vector<std::string>{"--bogus"}}) {
    // Each list must make the BackendProcess constructor throw: a listen address with no port, the
    // demo password "123", and an unknown flag.
    EXPECT_THROW(BackendProcess(dir.path(), args), std::runtime_error);
  }
}

}  // namespace
}  // namespace velmora::test
