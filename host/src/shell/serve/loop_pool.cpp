#include "loop_pool.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>

namespace velmora {

namespace {

using namespace std::chrono_literals;

// How long all threads of a loop must have been held before a helper joins it: well above an
// answer from memory or what a loaded machine's scheduler takes from a thread, below what a
// person notices.
constexpr std::int64_t kHeldTooLong = std::chrono::nanoseconds(50ms).count();
constexpr auto kTick = 2ms;
// The supervisor sleeps until the next hold once nothing was held for this many ticks.
constexpr int kIdleTicksBeforeParking = 500;
// A helper leaves after this long without an event to handle, or as soon as another thread of
// its loop is free.
constexpr auto kHelperIdle = 1s;

struct ThreadState {
    std::atomic<int>* held = nullptr;
    std::atomic<std::int64_t>* lastHeld = nullptr;
    std::atomic<bool>* supervisorParked = nullptr;
    std::mutex* mutex = nullptr;
    std::condition_variable* wake = nullptr;
};
thread_local ThreadState current;

}  // namespace

LoopPool::LoopPool(int loops, int maxHelpers) : maxHelpers_(maxHelpers) {
    for (int i = 0; i < std::max(loops, 1); ++i) loops_.push_back(std::make_unique<Loop>());
}

LoopPool::~LoopPool() {
    release();
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

std::int64_t LoopPool::now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

boost::asio::io_context& LoopPool::next() {
    return loops_[nextLoop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->ioc;
}

void LoopPool::release() {
    for (auto& loop : loops_)
        boost::asio::post(loop->ioc, [l = loop.get()] {
            l->work.reset();
            l->ticking = false;
            l->tick.cancel();
        });
}

void LoopPool::armTick(Loop& loop) {
    loop.tick.expires_after(1s);
    loop.tick.async_wait([&loop](boost::system::error_code ec) {
        if (!ec && loop.ticking) armTick(loop);
    });
}

LoopPool::Held::Held() {
    if (!current.held) return;  // not a loop thread
    current.lastHeld->store(now(), std::memory_order_relaxed);
    current.held->fetch_add(1, std::memory_order_relaxed);
    if (current.supervisorParked->load(std::memory_order_relaxed)) {
        std::lock_guard lock(*current.mutex);
        current.wake->notify_all();
    }
}

LoopPool::Held::~Held() {
    if (current.held) current.held->fetch_sub(1, std::memory_order_relaxed);
}

void LoopPool::runLoop(Loop& loop, bool helper) {
    current = {&loop.held, &loop.lastHeld, &supervisorParked_, &mutex_, &wake_};
    if (!helper) {
        loop.ioc.run();
    } else {
        while (!loop.ioc.stopped()) {
            if (loop.ioc.run_one_for(kHelperIdle) == 0) break;  // idle
            // Another thread of the loop is free again: more threads on one loop only add
            // wake-ups between them.
            if (loop.held.load() < loop.running.load() - 1) break;
        }
        loop.running.fetch_sub(1);
        std::lock_guard lock(mutex_);
        --helpers_;
        finished_.push_back(std::this_thread::get_id());
        current = {};
        return;
    }
    loop.running.fetch_sub(1);
    current = {};
}

void LoopPool::run() {
    for (auto& loop : loops_) armTick(*loop);
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 1; i < loops_.size(); ++i) {
            loops_[i]->running.fetch_add(1);
            threads_.emplace_back([this, l = loops_[i].get()] { runLoop(*l, false); });
        }
        threads_.emplace_back([this] { supervise(); });
    }
    loops_.front()->running.fetch_add(1);
    runLoop(*loops_.front(), false);

    // The first loop has ended; wait for the others, then stop supervising.
    for (auto& loop : loops_)
        while (loop->running.load() > 0) std::this_thread::sleep_for(1ms);
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    std::list<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

void LoopPool::supervise() {
    std::unique_lock lock(mutex_);
    int idleTicks = 0;
    while (!done_) {
        if (idleTicks >= kIdleTicksBeforeParking) {
            supervisorParked_ = true;
            wake_.wait(lock, [this] {
                if (done_) return true;
                for (auto& loop : loops_)
                    if (loop->held.load() > 0) return true;
                return false;
            });
            supervisorParked_ = false;
            idleTicks = 0;
            continue;
        }
        wake_.wait_for(lock, kTick);
        if (done_) break;

        for (auto id : finished_) {
            auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
            if (it != threads_.end()) {
                it->join();
                threads_.erase(it);
            }
        }
        finished_.clear();

        bool anyHeld = false;
        for (auto& loop : loops_) {
            int held = loop->held.load(), running = loop->running.load();
            anyHeld = anyHeld || held > 0;
            if (held == 0 || held < running || helpers_ >= maxHelpers_ || loop->ioc.stopped()) continue;
            if (now() - loop->lastHeld.load(std::memory_order_relaxed) < kHeldTooLong) continue;
            // Every thread of this loop has been held too long: its other connections wait.
            ++helpers_;
            loop->running.fetch_add(1);
            threads_.emplace_back([this, l = loop.get()] { runLoop(*l, true); });
        }
        idleTicks = anyHeld ? 0 : idleTicks + 1;
    }
}

}  // namespace velmora
