/*
 * Holds changes until a taker pops them, one waiting change standing for all that ask for the same
 * folder. Each queued change has its key in the waiting set and one count in the event, so push,
 * pop and clear alter the three together under the mutex. The overflow flag stays set until
 * clear().
 */
#include "filemonitor/DirectoryChangeQueue.h"

namespace zarv::vrfm {

std::string DirectoryChange::folderToLookAt() const {
    if (action == kTreeToReconcile || (action == 3 && isFolder))
        return path;
    if (action < 1 || action > 5)
        return {};
    const std::size_t separator = path.rfind('/');
    return separator == 0 || separator == std::string::npos ? "/" : path.substr(0, separator);
}

std::pair<bool, std::string> DirectoryChangeQueue::keyOf(const DirectoryChange& change) {
    std::string folder = change.folderToLookAt();
    // The flag keeps a tree's action 6 on "/a" apart from a modified folder "/a", so neither drops
    // the other.
    return {change.action == DirectoryChange::kTreeToReconcile, folder.empty() ? change.path : std::move(folder)};
}

DirectoryChangeQueue::DirectoryChangeQueue(std::size_t capacity) : capacity_(capacity) {}

void DirectoryChangeQueue::push(const DirectoryChange& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested before the duplicate check: at capacity, even a change whose folder waits already
    // sets the flag.
    if (changes_.size() >= capacity_) {
        markOverflowLocked();
        return;
    }
    if (!waiting_.insert(keyOf(change)).second)
        return; // its folder waits already
    changes_.push_back(change);
    available_.signal();
}

bool DirectoryChangeQueue::pop(DirectoryChange& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (changes_.empty()) {
        // Takes the count the overflow flag added, which would otherwise keep waking a waiter that
        // finds nothing.
        while (available_.take()) {
        }
        return false;
    }
    change = std::move(changes_.front());
    changes_.pop_front();
    // With the key gone, a change that comes while this one is being handled queues anew.
    waiting_.erase(keyOf(change));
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
