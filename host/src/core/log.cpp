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

// One write(2) per call keeps lines whole when several threads log at once, without the stdio
// stream lock.
void writeAll(std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a closed or broken stderr loses the lines, nothing else
        p += n;
        left -= static_cast<size_t>(n);
    }
}

thread_local int batchDepth = 0;
thread_local std::string batched;

}  // namespace

void logLine(std::string_view text) {
    thread_local std::string line;
    std::string& out = batchDepth > 0 ? batched : line;
    if (batchDepth == 0) out.clear();
    out.append(stampFor(std::time(nullptr)));
    out.append(text);
    out.push_back('\n');
    if (batchDepth == 0) writeAll(out);
}

LogBatch::LogBatch() { ++batchDepth; }

LogBatch::~LogBatch() {
    if (--batchDepth > 0 || batched.empty()) return;
    writeAll(batched);
    batched.clear();
    if (batched.capacity() > 64 * 1024) batched.shrink_to_fit();  // after a burst, not kept for good
}

}  // namespace velmora
