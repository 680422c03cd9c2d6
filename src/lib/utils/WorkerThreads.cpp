/*
 * Runs posted work on threads that share one queue: post appends under the lock and wakes one
 * thread, and run takes from the front.
 */
#include "utils/WorkerThreads.h"

#include <algorithm>

namespace zarv {

WorkerThreads::WorkerThreads(std::size_t count) {
    // A count of 0 still starts one thread, or posted work would never run.
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i)
        threads_.emplace_back([this] { run(); });
}

WorkerThreads::~WorkerThreads() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopping_ = true;
    }
    posted_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

void WorkerThreads::post(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        queue_.push_back(std::move(work));
    }
    posted_.notify_one();
}

void WorkerThreads::run() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> lock(lock_);
            posted_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Empty after the wait means stopping; queued work is finished first.
            if (queue_.empty())
                return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs unlocked, so work may itself call post.
        work();
    }
}

} // namespace zarv
