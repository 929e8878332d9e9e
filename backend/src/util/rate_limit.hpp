// Fixed-window counters per key (an address, a session), in memory: enough for one process.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmora::backend {

class RateLimiter {
 public:
  RateLimiter(int perWindow, std::chrono::seconds window) : limit_(perWindow), window_(window) {}

  // Counts one event of `key` at `now`; false when the key used up its window (the event is
  // then not counted). `retryAfter` receives the seconds until the window ends.
  bool allow(const std::string& key, std::chrono::system_clock::time_point now, int* retryAfter = nullptr);

 private:
  struct Window {
    std::chrono::system_clock::time_point start;
    int count = 0;
  };
  int limit_;
  std::chrono::seconds window_;
  std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace velmora::backend
