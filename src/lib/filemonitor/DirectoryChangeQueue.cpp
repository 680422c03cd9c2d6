#include "filemonitor/DirectoryChangeQueue.h"

namespace zarv::vrfm {

DirectoryChangeQueue::DirectoryChangeQueue(std::size_t capacity) : capacity_(capacity) {}

void DirectoryChangeQueue::push(const DirectoryChange& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (changes_.size() >= capacity_) {
        markOverflowLocked();
        return;
    }
    if (!waiting_.emplace(change.action, change.path).second)
        return; // the same change waits already
    changes_.push_back(change);
    available_.signal();
}

bool DirectoryChangeQueue::pop(DirectoryChange& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (changes_.empty()) {
        while (available_.take()) {
        }
        return false;
    }
    change = std::move(changes_.front());
    changes_.pop_front();
    waiting_.erase({change.action, change.path});
    available_.take();
    return true;
}

void DirectoryChangeQueue::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (available_.take()) {
    }
    changes_.clear();
    waiting_.clear();
    overflow_ = false;
}

void DirectoryChangeQueue::markOverflow() {
    std::lock_guard<std::mutex> lock(mutex_);
    markOverflowLocked();
}

void DirectoryChangeQueue::markOverflowLocked() {
    if (overflow_)
        return;
    overflow_ = true;
    available_.signal(); // wakes the taker, who finds the flag
}

bool DirectoryChangeQueue::overflow() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return overflow_;
}

std::size_t DirectoryChangeQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_.size();
}

} // namespace zarv::vrfm
