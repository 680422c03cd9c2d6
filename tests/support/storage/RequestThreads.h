#pragma once

// The threads that serve requests in work: one is started whenever a task
// comes and none is free, up to a bound past which tasks queue; a thread
// left without work for a while ends. A connection waiting for its next
// request holds none of them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zarv::test {

class RequestThreads {
public:
    explicit RequestThreads(std::size_t most = 1024, std::chrono::milliseconds idleLife = std::chrono::seconds(10));
    // Runs the tasks queued, then joins every thread.
    ~RequestThreads();
    RequestThreads(const RequestThreads&) = delete;
    RequestThreads& operator=(const RequestThreads&) = delete;

    void post(std::function<void()> task);

private:
    void work();

    const std::size_t most_;
    const std::chrono::milliseconds idleLife_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> tasks_;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool ending_ = false;
    // Threads that ended are joined by the next one started, or at the end.
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> ended_;
};

} // namespace zarv::test
