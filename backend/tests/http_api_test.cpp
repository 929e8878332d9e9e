// The REST surface as a client meets it: every answer an envelope, bad input refused with a
// clear message and nothing changed.
#include "fixtures.hpp"

#include <gtest/gtest.h>

namespace velmora::test {
namespace {

// Gives each test a fresh TestServer with one tenant, one agent and that agent's token, all
// created by member initialisers before the test body runs. The tests send requests through Api
// and read the HTTP status, the envelope's code, its message and its data separately, because for
// some refusals the two codes differ. After the malformed-request table, direct SQL reads confirm
// that the user row kept its original values and the service still answers.
class HttpApi : public ::testing::Test {
 protected:
  // Declared first because the initialisers below call into it, and members are built in
  // declaration order.
  TestServer server;
  std::string tenant = server.createTenant("甲公司");
  std::int64_t userId = server.createUser(tenant, "alice", "13800001111", "agent");
  std::string token = server.login("13800001111");
};

TEST_F(HttpApi, MalformedRequestsGetAnEnvelopeErrorAndChangeNothing) {
  struct Case {
    const char* what;
    std::string method, target, body;
    // status is the HTTP status and code the envelope's: most input errors keep HTTP 200 and carry
    // 400 in the envelope, while routing errors and the oversized body change both.
    int status, code;
    // Only a fragment of the message is matched, so the wording around it may change freely.
    const char* messagePart;
  };
  // The last case's body is over 1 MiB from its value alone (1 MiB plus 10 bytes of text) before
  // the JSON around it is counted.
  const Case cases[] = {
      {"not JSON", "PUT", "/user/profile", "{\"username\": ", 200, 400, "JSON"},
      {"JSON but not an object", "PUT", "/user/profile", "[\"bob\"]", 200, 400, "对象"},
      {"wrong type", "PUT", "/user/profile", R"({"username": 42})", 200, 400, "username"},
      {"invalid value", "PUT", "/user/profile", R"({"username": "x"})", 200, 400, "3-20"},
      {"missing field", "POST", "/user/change-password", R"({"new_password": "abcdef"})", 200, 400, "old_password"},
      {"integer expected", "POST", "/user/online-status", R"({"status": "1"})", 200, 400, "status"},
      {"out-of-range presence", "POST", "/user/online-status", R"({"status": 9})", 200, 400, "在线状态"},
      {"unknown route", "GET", "/no/such/thing", "", 404, 404, "接口不存在"},
      {"wrong method", "DELETE", "/user/profile", "", 405, 405, "方法"},
      {"bad query escape", "GET", "/user/login-logs?page=%zz", "", 200, 400, "编码"},
      {"page out of range", "GET", "/user/login-logs?page=0", "", 200, 400, "page"},
      {"body over 1 MiB", "PUT", "/user/profile",
       R"({"real_name": ")" + std::string(1024 * 1024 + 10, 'a') + "\"}", 413, 413, "过大"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = server.api().send(c.method, c.target, c.body, token);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code(), c.code) << r.body;
    EXPECT_NE(r.message().find(c.messagePart), std::string::npos) << r.message();
    // Error answers must still carry a data member.
    EXPECT_TRUE(r.envelope().contains("data"));
  }
  EXPECT_EQ(server.scalar("SELECT username FROM users WHERE phone = ?1", "13800001111"), "alice");
  // The real name still matches what createUser stored, so none of the refused updates reached the
  // row.
  EXPECT_EQ(server.scalar("SELECT real_name FROM users WHERE phone = ?1", "13800001111"), "alice 姓名");
  EXPECT_EQ(server.scalar("SELECT online_status FROM users WHERE phone = ?1", "13800001111"), "0");
  // The connection-level refusal left the service answering.
  EXPECT_EQ(server.api().get("/current-user", token).code(), 0);
}

TEST_F(HttpApi, AnswersAreJsonEnvelopesThatEchoTheRequestId) {
  // The request id sent as a header must come back unchanged in the response header.
  auto r = server.api().send("GET", "/current-user", {}, token, {{"X-Request-ID", "0190a000-0000-7000-8000-000000000001"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["x-request-id"], "0190a000-0000-7000-8000-000000000001");
  EXPECT_NE(r.headers["content-type"].find("application/json"), std::string::npos);
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.message(), "success");
  EXPECT_EQ(r.data()["user_id"], userId);

  // A path outside the API is answered in the same form.
  auto outside = httpRequest(server.port(), "GET", "/index.html");
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.code(), 404);
}

TEST_F(HttpApi, ValuesWithSqlOrMarkupAreStoredAsGiven) {
  std::string hostile = "Robert'); DROP TABLE users;-- <script>";
  // The text mixes SQL and HTML; it must come back byte for byte from the update answer and from a
  // fresh read.
  auto r = server.api().put("/user/profile", {{"real_name", hostile}}, token);
  ASSERT_EQ(r.code(), 0) << r.body;
  EXPECT_EQ(r.data()["real_name"], hostile);
  EXPECT_EQ(server.api().get("/current-user", token).data()["real_name"], hostile);
}

}  // namespace
}  // namespace velmora::test
