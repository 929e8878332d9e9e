#include "worker_pool.hpp"

#include <algorithm>
#include <chrono>

namespace velmora {

namespace {
// An idle worker leaves after this long; a burst of relayed requests reuses the threads.
constexpr auto kIdleExit = std::chrono::seconds(10);
}  // namespace

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    ready_.notify_all();
    for (auto& t : all_) t.join();
}

void WorkerPool::submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Join threads that left, so their stacks do not pile up.
    for (auto id : finished_) {
        auto it = std::find_if(all_.begin(), all_.end(), [id](const std::thread& t) { return t.get_id() == id; });
        if (it != all_.end()) {
            it->join();
            all_.erase(it);
        }
    }
    finished_.clear();
    if (static_cast<std::size_t>(waiting_) >= jobs_.size()) {
        ready_.notify_one();
    } else if (threads_ < max_) {
        ++threads_;
        all_.emplace_back([this] { work(); });
    }
}

void WorkerPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        while (jobs_.empty()) {
            if (done_) return leave();
            ++waiting_;
            bool got = ready_.wait_for(lock, kIdleExit, [this] { return done_ || !jobs_.empty(); });
            --waiting_;
            if (!got) return leave();  // idle for long
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

void WorkerPool::leave() {
    --threads_;
    finished_.push_back(std::this_thread::get_id());
}

}  // namespace velmora
