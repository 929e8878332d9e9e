// Small loopback clients for the tests: one HTTP exchange per call, and a WebSocket client that
// reads frames on its own thread into a queue. Beast stays inside clients.cpp.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velmora::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  json envelope() const;  // the parsed body; a test fails when it is not JSON
  int code() const { return envelope().value("code", -1); }
  std::string message() const { return envelope().value("message", ""); }
  json data() const { return envelope()["data"]; }
};

using Headers = std::map<std::string, std::string>;

HttpReply httpRequest(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body = {}, const Headers& headers = {});

// JSON requests with an optional bearer token.
class Api {
 public:
  explicit Api(unsigned short port) : port_(port) {}
  HttpReply get(const std::string& target, const std::string& token = {}) const;
  HttpReply post(const std::string& target, const json& body, const std::string& token = {}) const;
  HttpReply put(const std::string& target, const json& body, const std::string& token = {}) const;
  HttpReply send(const std::string& method, const std::string& target, const std::string& rawBody,
                 const std::string& token = {}, Headers headers = {}) const;

 private:
  unsigned short port_;
};

class WsClient {
 public:
  explicit WsClient(unsigned short port, const std::string& userAgent = "velmora-tests");
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void sendText(const std::string& text);
  // Sends a request frame and returns its X-Request-ID.
  std::string sendRequest(const std::string& method, const std::string& path, const json& body = json::object(),
                          const std::string& token = {});
  // Sends a request frame and waits for its answer.
  std::optional<json> call(const std::string& method, const std::string& path, const json& body = json::object(),
                           const std::string& token = {}, std::chrono::milliseconds timeout = 5s);
  // GET /api/v1/current-user over the socket; true when answered with code 0.
  bool authenticate(const std::string& token);

  // Next frame that satisfies `match` (others stay queued), within `timeout`.
  std::optional<json> waitFor(const std::function<bool(const json&)>& match,
                              std::chrono::milliseconds timeout = 5s);
  std::optional<json> waitForNotify(const std::string& event, std::chrono::milliseconds timeout = 5s);
  // Frames received so far and not taken.
  std::size_t pending() const;
  // True once the server closed the socket (within `timeout`).
  bool waitClosed(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
