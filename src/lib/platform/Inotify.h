#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The kernel's file-system change notification (inotify) and the waits the
// file monitor builds on it.
namespace zarv::platform {

struct InotifyEvent {
    int watch = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string name; // empty for an event on the watched entry itself
};

class Inotify {
public:
    // Throws std::system_error when no instance can be made.
    Inotify();
    ~Inotify();
    Inotify(const Inotify&) = delete;
    Inotify& operator=(const Inotify&) = delete;

    // The watch descriptor, or -1 with the errno value in `error`.
    int addWatch(const std::string& path, std::uint32_t mask, int& error);
    void removeWatch(int watch);
    // Appends the events available now (never blocks); 0 or an errno value.
    int readEvents(std::vector<InotifyEvent>& events);
    // Appends only the events queued when it is called, none that come in
    // while it reads; 0 or an errno value.
    int readQueuedEvents(std::vector<InotifyEvent>& events);
    int descriptor() const { return descriptor_; }

private:
    void forget(int watch);
    // Reads and parses at most that many bytes of whole events.
    int read(std::vector<InotifyEvent>& events, std::size_t most);

    int descriptor_;
    std::mutex mutex_;
    std::set<int> watches_; // counted for the test limit
};

// The limit of inotify watches that applies to this process: its user
// namespace's user.max_inotify_watches (or the test limit); -1 when unknown.
long maxUserWatches();

// Tests: every instance refuses a watch beyond that many of its own with
// ENOSPC, as the kernel does at its limit; -1 lifts the test limit.
void setWatchLimitForTesting(long limit);

// Waits until one of the descriptors is readable: its index, or -1 when the
// wait failed or timed out (timeout -1 waits without limit).
int waitReadable(const std::vector<int>& descriptors, int timeoutMilliseconds);

// A counting event (eventfd in semaphore mode): every signal adds one, every
// take removes one; readable while the count is above 0.
class CountingEvent {
public:
    CountingEvent();
    ~CountingEvent();
    CountingEvent(const CountingEvent&) = delete;
    CountingEvent& operator=(const CountingEvent&) = delete;

    void signal();
    // Removes one count; false when there was none.
    bool take();
    int descriptor() const { return descriptor_; }

private:
    int descriptor_;
};

} // namespace zarv::platform
