/*
 * Wraps a non-blocking inotify descriptor, a poll helper and an eventfd counter. Both ways of
 * fetching events end in read, which unpacks the kernel's variable-length records and drops a
 * watch from the counted set once the kernel reports it gone. The mutex guards that set only, not
 * the caller's vectors, while the test limit is one atomic shared by all instances. Either kind of
 * descriptor can go to waitReadable, which tells which one to drain.
 */
#include "platform/Inotify.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <fstream>
#include <limits>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>

namespace zarv::platform {

Inotify::Inotify() : descriptor_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (descriptor_ < 0)
        throw std::system_error(errno, std::generic_category(), "inotify_init1");
}

Inotify::~Inotify() { ::close(descriptor_); }

namespace {
std::atomic<long> testWatchLimit{-1};
} // namespace

void setWatchLimitForTesting(long limit) { testWatchLimit = limit; }

int Inotify::addWatch(const std::string& path, std::uint32_t mask, int& error) {
    const int watch = ::inotify_add_watch(descriptor_, path.c_str(), mask);
    error = watch < 0 ? errno : 0;
    if (watch < 0)
        return watch;
    std::lock_guard<std::mutex> lock(mutex_);
    const long limit = testWatchLimit;
    // Watching the same entry again returns its existing descriptor, so that is not counted as
    // new. With a limit of 2 and two watches held, a third is taken back and refused.
    if (limit >= 0 && !watches_.count(watch) && static_cast<long>(watches_.size()) >= limit) {
        ::inotify_rm_watch(descriptor_, watch);
        error = ENOSPC;
        return -1;
    }
    watches_.insert(watch);
    return watch;
}

void Inotify::removeWatch(int watch) {
    ::inotify_rm_watch(descriptor_, watch);
    // The kernel also queues IN_IGNORED for a removed watch, so read forgets it a second time,
    // which does nothing.
    forget(watch);
}

void Inotify::forget(int watch) {
    std::lock_guard<std::mutex> lock(mutex_);
    watches_.erase(watch);
}

int Inotify::readEvents(std::vector<InotifyEvent>& events) {
    return read(events, std::numeric_limits<std::size_t>::max());
}

int Inotify::readQueuedEvents(std::vector<InotifyEvent>& events) {
    int queued = 0;
    // The byte count taken here bounds the read, so a steady stream of new events cannot prolong
    // it.
    if (::ioctl(descriptor_, FIONREAD, &queued) != 0)
        return errno;
    return queued > 0 ? read(events, static_cast<std::size_t>(queued)) : 0;
}

int Inotify::read(std::vector<InotifyEvent>& events, std::size_t most) {
    // Aligned for the cast to inotify_event below, and large enough for an event with the longest
    // file name; the kernel rejects a buffer too small for the next event.
    alignas(inotify_event) char buffer[16384];
    // The queue is read from its front in whole events: a read of at most
    // the bytes queued earlier ends on an event's boundary.
    while (most > 0) {
        const ssize_t length = ::read(descriptor_, buffer, std::min(sizeof buffer, most));
        if (length < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
        if (length == 0)
            return 0;
        most -= static_cast<std::size_t>(length);
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            InotifyEvent parsed;
            parsed.watch = event->wd;
            parsed.mask = event->mask;
            parsed.cookie = event->cookie;
            if (event->len > 0)
                parsed.name = event->name; // NUL-terminated, padded
            if (event->mask & IN_IGNORED)
                forget(event->wd);
            events.push_back(std::move(parsed));
            // len counts the name's padding too, so this lands on the next record.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return 0;
}

long maxUserWatches() {
    if (const long limit = testWatchLimit; limit >= 0)
        return limit;
    std::ifstream limit("/proc/sys/user/max_inotify_watches");
    long value = -1;
    limit >> value;
    return limit ? value : -1;
}

int waitReadable(const std::vector<int>& descriptors, int timeoutMilliseconds) {
    std::vector<pollfd> polled;
    for (int descriptor : descriptors)
        polled.push_back({descriptor, POLLIN, 0});
    int ready;
    // A signal restarts the wait with the full timeout.
    do {
        ready = ::poll(polled.data(), polled.size(), timeoutMilliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return -1;
    // The earliest in the list wins when several are ready. Errors and hang-ups count as ready
    // too, so the index does not guarantee data.
    for (std::size_t i = 0; i < polled.size(); ++i)
        if (polled[i].revents != 0)
            return static_cast<int>(i);
    return -1;
}

// In semaphore mode a read takes 1 from the count, so three signals allow three takes;
// non-blocking lets take answer false at zero.
CountingEvent::CountingEvent() : descriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {
    if (descriptor_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

CountingEvent::~CountingEvent() { ::close(descriptor_); }

void CountingEvent::signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(descriptor_, &one, sizeof one);
}

bool CountingEvent::take() {
    std::uint64_t value = 0;
    return ::read(descriptor_, &value, sizeof value) == sizeof value;
}

} // namespace zarv::platform
