// Threads for handler calls that wait on something (the relay waits on the backend): one per
// call in progress, kept for reuse a while after.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace velmora {

class WorkerPool {
public:
    explicit WorkerPool(int maxThreads) : max_(maxThreads) {}
    // Runs every job already submitted, then joins.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `job` on a free thread, starting one when none is free (up to the maximum; beyond it
    // the job waits for the next free thread).
    void submit(std::function<void()> job);

private:
    void work();
    void leave();  // with the lock held

    const int max_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    int threads_ = 0;
    int waiting_ = 0;  // threads waiting for a job
    bool done_ = false;
    std::list<std::thread> all_;
    std::list<std::thread::id> finished_;
};

}  // namespace velmora
