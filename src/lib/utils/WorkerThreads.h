#pragma once

#include <boost/noncopyable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zarv {

// A fixed set of threads that take posted work in the order it was posted.
// The destructor lets them finish everything posted, then joins them. Work
// must not throw.
class WorkerThreads : private boost::noncopyable {
public:
    explicit WorkerThreads(std::size_t count);
    ~WorkerThreads();

    std::size_t size() const { return threads_.size(); }
    void post(std::function<void()> work);

private:
    void run();

    std::mutex lock_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace zarv
