// Live-chat fixtures: the robot's settings and FAQ written straight into the database, and a
// visitor driven through the public visitor API exactly as the chat widget would.
#pragma once

#include "fixtures.hpp"

#include <string>

namespace velmora::test {

struct RobotSetup {
  bool enabled = true;
  std::string welcome = "您好，我是小V";
  std::string unknown = "没听懂";
  std::string transferKeywords = "转人工,人工客服";
  int maxUnknown = 3;
};
void setRobot(TestServer& server, const std::string& tenantId, const RobotSetup& robot);
void addFaq(TestServer& server, const std::string& tenantId, const std::string& keyword, const std::string& answer,
            int matchType, int status = 1);

struct VisitorClient {
  Api api;
  std::string sessionId;
  std::string visitorId;
  std::string token;
  json opened;  // the data of the answer that opened the session

  HttpReply say(const std::string& text) const;
  // The session's messages (newest page, oldest first), or after `afterId`.
  json messages(std::int64_t afterId = 0) const;
};
// POST /visitor/session; fails the test when refused.
VisitorClient openVisitor(const TestServer& server, const std::string& tenantId, const std::string& name,
                          const std::string& phone = {});

// A multipart/form-data body with one file part named "file" (or `field`).
std::string multipartBody(const std::string& boundary, const std::string& fileName, const std::string& content,
                          const std::string& field = "file");
HttpReply upload(unsigned short port, const std::string& token, const std::string& fileName, const std::string& content);

}  // namespace velmora::test
