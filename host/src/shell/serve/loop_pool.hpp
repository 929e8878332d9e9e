// The event loops of serve mode: one io_context per core, each run by a thread of its own, so
// that a connection's events never wake another thread. An answer computed in place (from
// memory) holds its loop thread only briefly; when a loop's threads have all been held for a
// while (a client that stopped reading, a handler that waits), the supervisor adds a helper
// thread to that loop, which leaves again once idle.
#pragma once

#include <utility>  // before any Asio header (Boost 1.74 misses it in awaitable.hpp)

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velmora {

class LoopPool {
public:
    LoopPool(int loops, int maxHelpers);
    ~LoopPool();
    LoopPool(const LoopPool&) = delete;
    LoopPool& operator=(const LoopPool&) = delete;

    boost::asio::io_context& first() { return loops_.front()->ioc; }
    boost::asio::io_context& next();  // round-robin, for a new connection

    // Runs every loop (the first on the calling thread) until release() was called and the loops
    // ran out of work, then joins every thread.
    void run();
    // Lets the loops end once they run out of work. Any thread.
    void release();

    // Marks the calling thread as held by a handler (on its loop) while it lives.
    class Held {
    public:
        Held();
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
    };

private:
    struct Loop {
        boost::asio::io_context ioc;
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
        std::atomic<int> running{0};
        std::atomic<int> held{0};
        std::atomic<std::int64_t> lastHeld{0};  // steady-clock ns of the latest hold
        // Keeps a deadline at most a second away on the loop's timer queue while it runs: the
        // 30 s deadlines that relayed requests set then never become the loop's earliest, which
        // would reprogram its timer for every request.
        boost::asio::steady_timer tick{ioc};
        bool ticking = true;  // on the loop
        Loop() : work(boost::asio::make_work_guard(ioc)) {}
    };

    static void armTick(Loop& loop);
    void runLoop(Loop& loop, bool helper);
    void supervise();
    static std::int64_t now();

    std::vector<std::unique_ptr<Loop>> loops_;
    const int maxHelpers_;
    std::atomic<unsigned> nextLoop_{0};
    std::atomic<bool> supervisorParked_{false};

    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    int helpers_ = 0;
    std::list<std::thread> threads_;
    std::list<std::thread::id> finished_;  // helpers that left, still to be joined
};

}  // namespace velmora
