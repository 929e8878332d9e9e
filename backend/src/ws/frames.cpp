/*
 * Translates channel text frames to and from the REST router's request and response types.
 * readFrame parses a JSON request frame into an ApiRequest or a ready refusal, and the router
 * produces an ApiResponse. answerFrame then wraps that response in a resp frame and spots a
 * successful current-user request that signs the socket in. handleFrame chains the three for
 * callers that serve every frame synchronously.
 */
#include "ws/frames.hpp"

#include "http/json_input.hpp"

#include <algorithm>

namespace velmora::backend::ws {

using http::json;

namespace {

// Unlisted codes fall back to a generic phrase by class; for example, 422 gives Error and 503
// gives Internal Server Error.
const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    default: return status < 500 ? "Error" : "Internal Server Error";
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::tolower);
  return s;
}

}  // namespace

std::string respFrame(const std::string& requestId, const http::ApiResponse& answer) {
  json headers{{"X-Request-ID", requestId},
               {"X-Code", std::to_string(answer.httpStatus)},
               {"X-Msg", reasonPhrase(answer.httpStatus)}};
  // The status travels as a string header, and the replace handler substitutes invalid UTF-8
  // instead of throwing during dump.
  return json{{"type", "resp"}, {"headers", std::move(headers)}, {"body", answer.body}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

std::optional<FrameRequest> readFrame(std::string_view text, const ChannelPeer& peer) {
  // Parsing without exceptions turns malformed text into a discarded value.
  json frame = json::parse(text, nullptr, false);
  if (frame.is_discarded() || !frame.is_object()) return std::nullopt;  // nothing to correlate an answer with
  if (frame.contains("type")) return std::nullopt;  // ping, or a kind this side does not take

  FrameRequest out;
  http::ApiRequest& req = out.request;
  req.overChannel = true;
  req.peerIp = peer.ip;
  // Header names are lower-cased so header() lookups match any case; values that are not strings
  // are ignored.
  if (auto h = frame.find("headers"); h != frame.end() && h->is_object())
    for (const auto& [name, value] : h->items())
      if (value.is_string()) req.headers[lower(name)] = value.get<std::string>();
  out.requestId = req.header("x-request-id");

  auto method = frame.find("method");
  auto path = frame.find("path");
  if (method == frame.end() || !method->is_string() || path == frame.end() || !path->is_string()) {
    // Without a request id the client could not match a refusal, so none is sent.
    if (out.requestId.empty()) return std::nullopt;
    out.refusal = http::failure(http::ApiError(http::kBadRequest, "请求帧缺少 method 或 path", 400));
    return out;
  }
  req.method = method->get<std::string>();
  // answerFrame compares the method against "GET", so a frame sending "get" still counts.
  std::transform(req.method.begin(), req.method.end(), req.method.begin(), ::toupper);
  std::string target = path->get<std::string>();
  auto q = target.find('?');
  // Only the part before '?' is percent-decoded; the query string is kept raw.
  auto decoded = http::percentDecode(std::string_view(target).substr(0, q), false);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  if (auto b = frame.find("body"); b != frame.end() && !b->is_null())
    req.body = b->is_string() ? b->get<std::string>() : b->dump();
  // A User-Agent in the frame itself takes precedence over the one from the upgrade request.
  if (req.header("user-agent").empty()) req.headers["user-agent"] = peer.userAgent;
  // The request is still returned with its other fields filled, so the refusal carries the frame's
  // request id.
  if (!decoded)
    out.refusal = http::failure(http::ApiError(http::kBadRequest, "请求路径编码无效", 400));
  else
    req.path = std::move(*decoded);
  return out;
}

FrameOutcome answerFrame(const FrameRequest& frame, const http::ApiResponse& answer) {
  FrameOutcome out;
  const auto& req = frame.request;
  // Only a router answer counts: no refusal, exactly GET on this path, HTTP 200, and a body code
  // equal to http::kOk.
  if (!frame.refusal && req.method == "GET" && req.path == "/api/v1/current-user" && answer.httpStatus == 200 &&
      answer.body.value("code", -1) == http::kOk) {
    const json& data = answer.body["data"];
    // Missing fields default to user 0 and presence 0, and an empty tenant_id leaves the user
    // without a tenant.
    SignedInAs who{data.value("user_id", std::int64_t{0}), std::nullopt, data.value("online_status", 0)};
    if (auto t = data.value("tenant_id", std::string()); !t.empty()) who.tenantId = t;
    out.authenticated = who;
  }
  // An answer nobody can match is still useful as a diagnostic to the client.
  out.reply = respFrame(frame.requestId, answer);
  return out;
}

FrameOutcome handleFrame(const http::Router& router, std::string_view text, const ChannelPeer& peer) {
  auto frame = readFrame(text, peer);
  if (!frame) return {};
  // A refused frame skips the router, and a frame that readFrame drops yields an outcome with
  // neither a reply nor a sign-in.
  return answerFrame(*frame, frame->refusal ? *frame->refusal : router.handle(frame->request));
}

}  // namespace velmora::backend::ws
