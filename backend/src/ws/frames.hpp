// The channel's frames, transport-free: a request frame is served by the REST router and
// answered with a resp frame; a successful GET /api/v1/current-user authenticates the socket.
#pragma once

#include "http/router.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::backend::ws {

struct ChannelPeer {
  std::string ip;         // attributed address of the socket
  std::string userAgent;  // of the upgrade request, used when a frame carries none
};

struct SignedInAs {
  std::int64_t userId;
  std::optional<std::string> tenantId;
  int presence;
};

struct FrameOutcome {
  std::optional<std::string> reply;        // resp frame to send back
  std::optional<SignedInAs> authenticated;  // set by a successful current-user request
};

// A request frame read into the router's request, before it is served.
struct FrameRequest {
  http::ApiRequest request;
  std::string requestId;
  std::optional<http::ApiResponse> refusal;  // answered without the router (a broken path)
};
// Nullopt when the frame asks for no answer (a ping, or not a request that could be matched).
std::optional<FrameRequest> readFrame(std::string_view text, const ChannelPeer& peer);
// The resp frame for `answer`, and the socket's sign-in when it was a current-user request.
FrameOutcome answerFrame(const FrameRequest& frame, const http::ApiResponse& answer);

// readFrame, the router, answerFrame.
FrameOutcome handleFrame(const http::Router& router, std::string_view text, const ChannelPeer& peer);

// The resp frame around an answer.
std::string respFrame(const std::string& requestId, const http::ApiResponse& answer);

}  // namespace velmora::backend::ws
