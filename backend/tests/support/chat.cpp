/*
 * Test helpers for live chat. Robot settings and FAQ rows are written straight into the database
 * through TestServer::exec with positional parameters. Visitors are driven over HTTP through the
 * public visitor API, using the token returned when their session opens. openVisitor has to run
 * first, because say and messages need the session id and token it fills in. Uploads build a
 * multipart body and send it through httpRequest with the full /api/v1 path.
 */
#include "chat.hpp"

#include <gtest/gtest.h>

namespace velmora::test {

void setRobot(TestServer& server, const std::string& tenantId, const RobotSetup& r) {
  // INSERT OR REPLACE lets a test reconfigure the same tenant's robot repeatedly. Every value is
  // bound as a string, the flag as "1" or "0", and updated_at is fixed.
  server.exec(
      "INSERT OR REPLACE INTO robot_config (tenant_id, enabled, welcome_msg, unknown_msg, transfer_keywords, "
      "max_unknown_times, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '2026-01-01T00:00:00Z')",
      {tenantId, r.enabled ? "1" : "0", r.welcome, r.unknown, r.transferKeywords, std::to_string(r.maxUnknown)});
}

void addFaq(TestServer& server, const std::string& tenantId, const std::string& keyword, const std::string& answer,
            int matchType, int status) {
  server.exec(
      "INSERT INTO robot_faq (tenant_id, keyword, answer, match_type, status, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
      {tenantId, keyword, answer, std::to_string(matchType), std::to_string(status)});
}

// Posts as the visitor, using the session id in the path and the token issued when the session
// opened.
HttpReply VisitorClient::say(const std::string& text) const {
  return api.send("POST", "/visitor/messages/" + sessionId, json{{"content", text}}.dump(), token);
}

json VisitorClient::messages(std::int64_t afterId) const {
  // An afterId of 0 leaves out after_id and asks for the default page, while a nonzero id asks
  // only for later messages. A nonzero answer code fails the test, but the list is still read from
  // the data.
  auto r = api.get("/visitor/messages/" + sessionId + (afterId ? "?after_id=" + std::to_string(afterId) : ""), token);
  EXPECT_EQ(r.code(), 0) << r.body;
  return r.data()["list"];
}

VisitorClient openVisitor(const TestServer& server, const std::string& tenantId, const std::string& name,
                          const std::string& phone) {
  // All fields start empty. If opening is refused, the failure is recorded and the ids stay empty
  // strings, because value() falls back to "" when a key is missing.
  VisitorClient v{server.api(), {}, {}, {}, {}};
  json body{{"tenant_id", tenantId}, {"name", name}};
  if (!phone.empty()) body["phone"] = phone;
  auto r = v.api.post("/visitor/session", body);
  EXPECT_EQ(r.code(), 0) << r.body;
  v.opened = r.data();
  v.sessionId = v.opened.value("session_id", "");
  v.visitorId = v.opened.value("visitor_id", "");
  v.token = v.opened.value("token", "");
  return v;
}

std::string multipartBody(const std::string& boundary, const std::string& fileName, const std::string& content,
                          const std::string& field) {
  // A fixed "note" field comes before the file part, so the server has to find the file among
  // several parts. The final boundary ends with "--" to close the body.
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

HttpReply upload(unsigned short port, const std::string& token, const std::string& fileName, const std::string& content) {
  const std::string boundary = "----velmoraTestBoundary7MA4YWxk";
  return httpRequest(port, "POST", "/api/v1/upload", multipartBody(boundary, fileName, content),
                     {{"Authorization", "Bearer " + token},
                      {"Content-Type", "multipart/form-data; boundary=" + boundary}});
}

}  // namespace velmora::test
