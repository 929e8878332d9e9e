// What the domain modules share: storage, time, the notification hub, tokens and the rules
// the service applies (written down in backend/README.md).
#pragma once

#include "db/pool.hpp"
#include "util/clock.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace velmora::backend {
namespace ws {
class Hub;
}
namespace domain {

class TokenService;

struct Rules {
  std::chrono::seconds tokenLife = std::chrono::hours(24);
  std::chrono::seconds rememberTokenLife = std::chrono::hours(24 * 30);
  // A token is renewed once the remaining part of its life drops below life / renewDivisor.
  int renewDivisor = 4;
  std::chrono::seconds captchaLife = std::chrono::minutes(5);
  std::chrono::seconds smsCodeLife = std::chrono::minutes(5);
  std::chrono::seconds smsResendInterval = std::chrono::seconds(60);
  int smsMaxAttempts = 5;
  // Calendar days of date filters are those of China Standard Time.
  std::chrono::minutes dateZoneOffset = std::chrono::hours(8);

  // Visitors: new sessions per address and minute, messages per session and minute.
  int visitorSessionsPerMinute = 20;
  int visitorMessagesPerMinute = 60;
  // A visitor counts as online while its last call is this recent.
  std::chrono::seconds visitorOnlineWindow = std::chrono::seconds(120);
  std::size_t uploadMaxBytes = 50 * 1024 * 1024;
};

struct Services {
  Clock& clock;
  ws::Hub& hub;
  TokenService& tokens;
  const Rules& rules;
  std::filesystem::path uploadsDir;
};

}  // namespace domain
}  // namespace velmora::backend
