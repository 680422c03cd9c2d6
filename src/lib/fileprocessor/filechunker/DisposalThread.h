#pragma once

#include "fileprocessor/filechunker/ThreadPriority.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <utility>

namespace zarv {

// Destroys what a busy thread is done with on a thread of its own, in the
// order handed over, so that the giver goes on at once: freeing many small
// blocks made on other threads costs it their arenas' locks. Each item comes
// with a number that grows from item to item; `waitThrough` returns once every
// item up to a number is gone, so a caller can end what the items' destructors
// may still reach. At most `kWaiting` items wait: a giver past that waits for
// room, so what waits stays bounded.
template <class Item> class DisposalThread {
public:
    static constexpr std::size_t kWaiting = 8;

    explicit DisposalThread(const char* name) : thread_([this, name] { run(name); }) {}
    // Destroys what is still waiting, then ends the thread.
    ~DisposalThread() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    DisposalThread(const DisposalThread&) = delete;
    DisposalThread& operator=(const DisposalThread&) = delete;

    void dispose(std::uint64_t number, Item item) {
        {
            std::unique_lock<std::mutex> lock(lock_);
            changed_.wait(lock, [this] { return waiting_.size() < kWaiting; });
            waiting_.emplace_back(number, std::move(item));
            givenThrough_ = number;
        }
        changed_.notify_all();
    }

    void waitThrough(std::uint64_t number) {
        std::unique_lock<std::mutex> lock(lock_);
        // Items numbered up to `number` that never came have nothing to wait for.
        changed_.wait(lock, [&] { return disposedThrough_ >= std::min(number, givenThrough_); });
    }

private:
    void run(const char* name) {
        ::pthread_setname_np(::pthread_self(), name);
        lowerThisThreadsPriority();
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (waiting_.empty())
                return;
            std::pair<std::uint64_t, Item> next = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            next.second = Item();
            lock.lock();
            disposedThrough_ = next.first;
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::pair<std::uint64_t, Item>> waiting_;
    std::uint64_t givenThrough_ = 0;
    std::uint64_t disposedThrough_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace zarv
