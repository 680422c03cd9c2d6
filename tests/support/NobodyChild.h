#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace zarv::test {

// A child process running as the account `nobody` (uid 65534) that holds one
// loopback TCP socket or makes one exchange, for tests of who may reach a
// local server. Only the parent allocates: the child makes raw system calls
// only, so forking a threaded test process is safe.
class NobodyChild {
public:
    static constexpr uid_t kUid = 65534;
    enum class Mode {
        connectAndHold, // connect to 127.0.0.1:port and hold the connection
        listenAndHold,  // listen on 127.0.0.1:port (0: any free one) and hold
        exchange,       // connect, send `request`, read until the peer closes
        sendAndClose,   // `times` over: connect, send `request` and close at once
        fillTable,      // hold `times` connections to a listener of its own (two table entries each)
    };

    // Why this process can't switch a child's uid; empty when it can.
    static std::string cannotSwitchReason();

    NobodyChild(Mode mode, std::uint16_t port, const std::string& request = {}, int times = 1);
    ~NobodyChild();
    NobodyChild(const NobodyChild&) = delete;
    NobodyChild& operator=(const NobodyChild&) = delete;

    // Whether the child switched uid and opened its socket.
    bool started() const { return started_; }
    // The hold modes: the port of the child's own end (fillTable: its listener's).
    std::uint16_t localPort() const { return localPort_; }
    // `exchange`: the bytes received, and whether the peer closed (not a
    // 10-second time-out).
    const std::string& reply() const { return reply_; }
    bool closedByPeer() const { return closedByPeer_; }
    // `sendAndClose`: how many connections were made.
    int connections() const { return connections_; }

private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
    bool started_ = false;
    std::uint16_t localPort_ = 0;
    std::string reply_;
    bool closedByPeer_ = false;
    int connections_ = 0;
};

} // namespace zarv::test
