#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace velmora {

namespace {

// How long the writer thread gathers lines before it writes them.
constexpr auto kGather = std::chrono::milliseconds(5);
// Beyond this much unwritten text (standard error blocked), loggers wait for the writer, as
// they would for a direct write.
constexpr size_t kMaxPending = 1 << 20;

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

struct Deferred {
    std::mutex mutex;
    std::condition_variable lineCame;  // to the writer, when it waits for a first line
    std::condition_variable drained;   // to loggers waiting for room
    std::string pending;
    bool active = false;
    bool parked = false;  // the writer waits for a line and must be woken
    bool stopping = false;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        std::string out;
        for (;;) {
            if (pending.empty()) {
                if (stopping) return;
                parked = true;
                lineCame.wait(lock, [this] { return stopping || !pending.empty(); });
                parked = false;
                continue;
            }
            out.swap(pending);
            lock.unlock();
            drained.notify_all();
            writeAll(out);
            out.clear();
            if (out.capacity() > 64 * 1024) out.shrink_to_fit();  // after a burst, not kept for good
            lock.lock();
            lineCame.wait_for(lock, kGather, [this] { return stopping; });
        }
    }
};

Deferred& deferred() {
    static Deferred d;
    return d;
}

}  // namespace

void logLine(std::string_view text) {
    thread_local std::string line;
    line.clear();
    line.append(stampFor(std::time(nullptr)));
    line.append(text);
    line.push_back('\n');

    Deferred& d = deferred();
    std::unique_lock lock(d.mutex);
    if (!d.active) {
        lock.unlock();
        writeAll(line);
        return;
    }
    d.drained.wait(lock, [&d] { return d.pending.size() < kMaxPending || !d.active; });
    bool wake = d.parked && d.pending.empty();
    d.pending.append(line);
    lock.unlock();
    if (wake) d.lineCame.notify_one();
}

LogWriter::LogWriter() {
    Deferred& d = deferred();
    std::lock_guard lock(d.mutex);
    d.active = true;
    d.stopping = false;
    d.thread = std::thread([&d] { d.run(); });
}

LogWriter::~LogWriter() {
    Deferred& d = deferred();
    {
        std::lock_guard lock(d.mutex);
        d.stopping = true;
    }
    d.lineCame.notify_one();
    d.thread.join();  // the writer leaves once everything is written
    std::string late;  // logged after the writer left
    {
        std::lock_guard lock(d.mutex);
        d.active = false;
        late.swap(d.pending);
    }
    d.drained.notify_all();
    writeAll(late);
}

}  // namespace velmora
