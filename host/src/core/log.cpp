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

// Lines of this thread not yet written: those of an open batch, or the one being logged.
thread_local int batchDepth = 0;
thread_local std::string pending;

void flushPending() {
    if (pending.empty()) return;
    writeAll(pending);
    pending.clear();
    if (pending.capacity() > 64 * 1024) pending.shrink_to_fit();  // after a burst, not kept for good
}

}  // namespace

void logLine(std::string_view text) {
    pending.append(stampFor(std::time(nullptr)));
    pending.append(text);
    pending.push_back('\n');
    if (batchDepth == 0) flushPending();
}

LogBatch::LogBatch() { ++batchDepth; }

LogBatch::~LogBatch() {
    if (--batchDepth == 0) flushPending();
}

}  // namespace velmora
