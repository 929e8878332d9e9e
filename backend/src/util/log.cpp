/*
 * Writes one diagnostic line to standard error with a UTC time prefix; a mutex serialises
 * concurrent callers of logLine.
 */
#include "util/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace velmora::backend {

void logLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &tm);
  std::string line = stamp;
  line.append(text);
  line.push_back('\n');
  // The line is built before the lock is taken, so only the write itself is serialised.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace velmora::backend
