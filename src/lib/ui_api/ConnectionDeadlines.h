#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace zarv::ui_api {

// One thread for the whole server that shuts a connection's socket down once
// its armed deadline passes, so that a blocked read returns at once. Socket
// time-outs per read cannot bound a request: a client that trickles bytes
// restarts them with every byte.
class ConnectionDeadlines {
public:
    using Clock = std::chrono::steady_clock;

    ConnectionDeadlines();
    ~ConnectionDeadlines();
    ConnectionDeadlines(const ConnectionDeadlines&) = delete;
    ConnectionDeadlines& operator=(const ConnectionDeadlines&) = delete;

    // Cuts every watched connection, and from now on every new one at once.
    void cutAll();
    bool stopped() const;

    // One connection's deadline, for the connection's thread. Watches a
    // duplicate of the descriptor: the number stays ours until the watch
    // ends, whenever the connection's own socket is closed.
    class Watch {
    public:
        Watch(ConnectionDeadlines& owner, int fd);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        // Cuts the connection at `deadline` (at once when it has passed)
        // unless disarmed before.
        void arm(Clock::time_point deadline);
        // False when the connection has been cut.
        bool disarm();

    private:
        friend class ConnectionDeadlines;
        ConnectionDeadlines& owner_;
        int fd_;
        // Guarded by the owner's mutex.
        Clock::time_point deadline_ = Clock::time_point::max();
        bool cut_ = false;
    };

private:
    void watchDeadlines();
    void cut(Watch& watch); // under the mutex

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<Watch*> watched_;
    bool stopped_ = false;
    bool ending_ = false;
    std::thread thread_;
};

} // namespace zarv::ui_api
