/*
 * Tasks pass through one queue: post() appends and either wakes an idle worker or starts a new
 * one, and work() takes them from the front. The counters, the queue and the thread lists share
 * one mutex, which is not held while a task runs or a thread is joined. A worker cannot join
 * itself, so it leaves its id for a later post().
 */
#include "RequestThreads.h"

#include <algorithm>

namespace zarv::test {

RequestThreads::RequestThreads(std::size_t most, std::chrono::milliseconds idleLife)
    : most_(most), idleLife_(idleLife) {}

RequestThreads::~RequestThreads() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    queued_.notify_all();
    std::vector<std::thread> threads;
    {
        // Swapped out so that the joins run without the lock, which workers need to finish.
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(threads_);
    }
    for (std::thread& thread : threads)
        thread.join();
}

void RequestThreads::post(std::function<void()> task) {
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
        // A woken worker counts as idle until it has the lock again, so the whole queue is
        // compared: with one idle and two tasks queued, 1 >= 2 fails and a thread is started.
        if (idle_ >= tasks_.size() || running_ >= most_) {
            queued_.notify_one();
            return;
        }
        // Those that ended are joined here, outside the lock.
        for (const std::thread::id id : ended_) {
            const auto found =
                std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
            if (found != threads_.end()) {
                finished.push_back(std::move(*found));
                threads_.erase(found);
            }
        }
        ended_.clear();
        ++running_;
        threads_.emplace_back([this] { work(); });
    }
    for (std::thread& thread : finished)
        thread.join();
}

void RequestThreads::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        const bool got = queued_.wait_for(lock, idleLife_, [&] { return !tasks_.empty() || ending_; });
        --idle_;
        // A task that came just as the wait timed out is still run.
        if (tasks_.empty() && (ending_ || !got))
            break;
        if (tasks_.empty())
            continue;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        // Destroys what the task captured before the lock is taken again.
        task = nullptr;
        lock.lock();
    }
    --running_;
    if (!ending_)
        ended_.push_back(std::this_thread::get_id());
}

} // namespace zarv::test
