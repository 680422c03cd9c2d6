#pragma once

// A connection's state, seen by its own thread, by a double that closes its
// connections and by another thread that sends a reply handed over to it.
// Each party stores its own flag, then reads the others', so that whichever
// comes last closes a connection that is to be closed once idle, is idle and
// owes no reply.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace zarv::test {

class DoubleConnectionState {
public:
    explicit DoubleConnectionState(int fd) : fd_(fd) {}

    // By the connection's thread, around its wait for the next request.
    void setIdle(bool idle);
    // Closes it as soon as it waits for its next request (now when it does).
    void closeWhenIdle();
    // Ends its thread's wait or read now, answering or not.
    void close() const;

    // A reply owed that another thread sends; the connection counts as busy
    // until it went.
    void replyHandedOver();
    // Sends the reply owed; the connection is closed when it does not go.
    void sendReply(std::string_view bytes);
    // The reply owed is not sent: the connection is closed.
    void dropReply();
    // By the connection's thread before it closes the socket, so that no
    // reply goes to a connection that took over its descriptor.
    void awaitReply();

private:
    void replyEnded();
    bool closable() const { return closeWhenIdle_ && idle_ && !replyOwed_; }

    const int fd_;
    std::atomic<bool> idle_{false};
    std::atomic<bool> closeWhenIdle_{false};
    std::atomic<bool> replyOwed_{false};
    std::mutex mutex_;
    std::condition_variable replyGone_;
};

} // namespace zarv::test
