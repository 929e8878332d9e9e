// The transport-free request and answer that REST and the WebSocket channel share: the server
// turns a Beast request (or a channel frame) into an ApiRequest and writes the ApiResponse back.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::backend::http {

using json = nlohmann::json;

struct ApiRequest {
  std::string method;  // upper case
  std::string path;    // decoded path without the query, e.g. "/api/v1/login"
  std::string query;   // raw query text after '?'
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string peerIp;        // the address the request is attributed to
  bool overChannel = false;  // came as a frame of /ws

  std::string header(std::string_view lowerName) const {
    auto it = headers.find(std::string(lowerName));
    return it == headers.end() ? std::string() : it->second;
  }
};

struct ApiResponse {
  int httpStatus = 200;
  json body;  // always an envelope {code, message, data}
};

// Envelope codes. 0 and the HTTP-like ones are shared with the client; the 1xxx ones are
// refusals specific to the account operations.
enum Code : int {
  kOk = 0,
  kBadRequest = 400,
  kUnauthorized = 401,
  kForbidden = 403,
  kNotFound = 404,
  kMethodNotAllowed = 405,
  kConflict = 409,
  kPayloadTooLarge = 413,
  kTooManyRequests = 429,
  kInternal = 500,
  kInvalidCredentials = 1001,
  kAccountDisabled = 1002,
  kCaptchaInvalid = 1003,
  kSmsCodeInvalid = 1004,
};

// Thrown by handlers and input helpers; the router turns it into the envelope. Business
// refusals travel with HTTP 200 unless a caller needs the status (401, 404 route, 409 name).
struct ApiError : std::runtime_error {
  ApiError(int code, std::string message, int httpStatus = 200)
      : std::runtime_error(message), code(code), message(std::move(message)), httpStatus(httpStatus) {}
  int code;
  std::string message;
  int httpStatus;
};

json envelope(int code, std::string_view message, json data);
ApiResponse ok(json data = nullptr);
ApiResponse failure(const ApiError& e);

inline ApiError badRequest(std::string message) { return ApiError(kBadRequest, std::move(message)); }
inline ApiError notFound(std::string message = "资源不存在") {
  return ApiError(kNotFound, std::move(message));
}
inline ApiError forbidden(std::string message = "无权限执行此操作") {
  return ApiError(kForbidden, std::move(message));
}

}  // namespace velmora::backend::http
