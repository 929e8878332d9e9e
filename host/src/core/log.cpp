#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace velmora {

namespace {

// The date-time prefix, formatted again only when the second changes: the relay logs twice per
// request, and local-time conversion takes a process-wide lock.
std::string_view stampFor(std::time_t now) {
    thread_local std::time_t cachedSecond = -1;
    thread_local char stamp[32];
    thread_local size_t length = 0;
    if (now != cachedSecond) {
        std::tm local{};
        localtime_r(&now, &local);
        length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
        cachedSecond = now;
    }
    return {stamp, length};
}

}  // namespace

void logLine(std::string_view text) {
    std::string line(stampFor(std::time(nullptr)));
    line.append(text);
    line.push_back('\n');
    // One write(2) per line keeps lines whole when several request tasks log at once, without
    // the stdio stream lock.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a closed or broken stderr loses the line, nothing else
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace velmora
