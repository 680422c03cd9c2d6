#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace zarv::platform {

// Lets another thread cut blocking socket exchanges short. Each thread doing
// I/O publishes its socket once it is open and withdraws it before it
// closes it; `interrupt` shuts every published socket down (a blocked read or
// write returns at once) under the same lock, so a shutdown never reaches a
// descriptor number the kernel has already handed to someone else.
class SocketInterrupter {
public:
    // By the I/O thread. A socket published after `interrupt` is shut down at
    // once.
    void publish(int fd);
    // By the I/O thread, before it closes the socket.
    void withdraw();
    // From any thread; idempotent.
    void interrupt();
    bool interrupted() const;
    // Makes the interrupter usable for another exchange.
    void reset();

private:
    // A thread's published socket; a withdrawn one (fd -1) is taken again by
    // the next thread that publishes, so exchanges allocate nothing.
    struct Published {
        std::thread::id thread;
        int fd = -1;
    };

    std::mutex mutex_;
    std::vector<Published> published_;
    // Written under the lock; read without it by every exchange.
    std::atomic<bool> interrupted_ = false;
};

// Publishes a socket for the length of a scope.
class PublishedSocket {
public:
    PublishedSocket(SocketInterrupter& interrupter, int fd) : interrupter_(interrupter) { interrupter_.publish(fd); }
    ~PublishedSocket() { interrupter_.withdraw(); }
    PublishedSocket(const PublishedSocket&) = delete;
    PublishedSocket& operator=(const PublishedSocket&) = delete;

private:
    SocketInterrupter& interrupter_;
};

// Publishes a duplicate of the socket's descriptor for the length of a scope:
// an HTTP session closes its own descriptor whenever it fails, and the
// duplicate keeps the number from being handed out again before it is
// withdrawn. A shutdown through either descriptor ends the same connection.
class PublishedDuplicate {
public:
    PublishedDuplicate(SocketInterrupter& interrupter, int fd);
    ~PublishedDuplicate();
    PublishedDuplicate(const PublishedDuplicate&) = delete;
    PublishedDuplicate& operator=(const PublishedDuplicate&) = delete;

private:
    SocketInterrupter& interrupter_;
    int fd_;
};

} // namespace zarv::platform
