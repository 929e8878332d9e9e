/*
 * Counts events per key in fixed windows under one mutex. A key's window starts at its first
 * event, and expired windows are swept whenever more than 10000 keys are held.
 */
#include "util/rate_limit.hpp"

namespace velmora::backend {

namespace {
constexpr std::size_t kPruneAbove = 10000;  // keys kept before stale windows are swept
}

bool RateLimiter::allow(const std::string& key, std::chrono::system_clock::time_point now, int* retryAfter) {
  std::lock_guard lock(mutex_);
  if (windows_.size() > kPruneAbove)
    std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.start >= window_; });
  auto& w = windows_[key];
  if (w.count == 0 || now - w.start >= window_) {
    w.start = now;
    w.count = 0;
  }
  if (w.count >= limit_) {
    // The remaining time is truncated to whole seconds and then has one added: with a 60 s window
    // started 45.5 s ago, 14.5 s remain and 15 is reported.
    if (retryAfter)
      *retryAfter = static_cast<int>(
          std::chrono::duration_cast<std::chrono::seconds>(w.start + window_ - now).count() + 1);
    return false;
  }
  ++w.count;
  return true;
}

}  // namespace velmora::backend
