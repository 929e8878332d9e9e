// Wall clock of the service. Token life, code expiry and rate limits read it through this type
// so that tests can move time forward instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <optional>

namespace velmora::backend {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  TimePoint now() const;
  // Shifts every later now() by `by` (tests only).
  void advance(std::chrono::seconds by);

 private:
  std::atomic<std::int64_t> offsetSeconds_{0};
};

// "2026-01-02T03:04:05Z": fixed width, so text comparison orders times.
std::string formatTime(TimePoint t);
std::optional<TimePoint> parseTime(const std::string& text);
// "2026-01-02" read as a calendar day; the result is that day's midnight shifted by
// -offset (so that a day of a zone east of UTC starts earlier in UTC).
std::optional<TimePoint> parseDate(const std::string& text, std::chrono::minutes zoneOffset);

}  // namespace velmora::backend
