/*
 * Keeps the service time and its text forms. Clock::now truncates the system clock to whole
 * seconds and adds an atomic offset that advance moves forward. formatTime renders a time point as
 * UTC text such as 2000-01-02T03:04:05Z, parseTime reads that exact form back, and parseDate turns
 * a YYYY-MM-DD date in a given zone offset into that zone's midnight. Both parsers build time
 * points through fromCivil, which range-checks each field and rejects impossible calendar days.
 */
#include "util/clock.hpp"

#include <cstdio>
#include <ctime>

namespace velmora::backend {

TimePoint Clock::now() const {
  auto t = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // The offset is read atomically, so an advance from another thread takes effect without a lock;
  // after advance(3600s), now runs an hour ahead.
  return t + std::chrono::seconds(offsetSeconds_.load());
}

void Clock::advance(std::chrono::seconds by) { offsetSeconds_ += by.count(); }

std::string formatTime(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r renders in UTC and keeps its result in the local tm.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

std::optional<TimePoint> fromCivil(int y, int mo, int d, int h, int mi, int s) {
  // A seconds value of 60 is let through and carries into the next minute when added; the day's
  // upper bound is left to ymd.ok(), so day 30 of month 2 is rejected.
  if (mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60)
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                  std::chrono::day(unsigned(d))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

}  // namespace

std::optional<TimePoint> parseTime(const std::string& text) {
  int y, mo, d, h, mi, s;
  char z = 0;
  // The length must be exactly 20, and the %c after the seconds must be 'Z'.
  if (text.size() != 20 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 ||
      z != 'Z')
    return std::nullopt;
  return fromCivil(y, mo, d, h, mi, s);
}

std::optional<TimePoint> parseDate(const std::string& text, std::chrono::minutes zoneOffset) {
  int y, mo, d;
  int consumed = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &consumed) != 3 || consumed != 10)
    return std::nullopt;
  // sscanf's %d accepts signs and leading spaces, so each digit position is checked as well: a "+"
  // in the year fails here.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  auto midnight = fromCivil(y, mo, d, 0, 0, 0);
  if (!midnight) return std::nullopt;
  // Local midnight minus the offset gives UTC: with +480 minutes, midnight falls at 16:00 UTC the
  // previous day.
  return *midnight - zoneOffset;
}

}  // namespace velmora::backend
