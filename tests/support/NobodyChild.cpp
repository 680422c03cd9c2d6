/*
 * Forks a child that gives up root and plays one loopback TCP role, while the parent learns the
 * outcome through a pipe. The constructor blocks on that result pipe until the child closes it or
 * exits, then decodes the bytes by mode: a port, a connection count or the peer's reply. The
 * counting and exchange children end by themselves and are reaped at once. The holding ones keep
 * their sockets open until the destructor closes a second pipe, the release pipe.
 */
#include "NobodyChild.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zarv::test {

namespace {

constexpr int kExitTimedOut = 3;
constexpr int kReadSeconds = 10;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Carries on after short writes and interrupted calls; false means that some of the bytes may not
// have been written.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// In the child: raw system calls only.
// The connections made, as four bytes on `resultFd`.
[[noreturn]] void sendAndCloseRepeatedly(std::uint16_t port, const char* request, std::size_t requestSize, int times,
                                         int resultFd) {
    sockaddr_in address = loopback(port);
    std::uint32_t made = 0;
    for (int i = 0; i < times; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            ::_exit(1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            ++made;
            ::send(fd, request, requestSize, MSG_NOSIGNAL); // the server may have closed already
        }
        ::close(fd);
    }
    // High byte first: 300 connections go out as 0, 0, 1, 44.
    const char count[4] = {static_cast<char>(made >> 24), static_cast<char>(made >> 16), static_cast<char>(made >> 8),
                           static_cast<char>(made)};
    writeAll(resultFd, count, sizeof(count));
    ::_exit(0);
}

// `times` connections from 127.0.0.1 to a listener of its own, each end
// accepted; false when the system refused one.
bool holdConnections(int listener, std::uint16_t port, int times) {
    // One thread can play both ends because connect completes once the kernel queues the
    // connection, before accept takes it. Neither descriptor is closed, so each connection lasts
    // until the child exits.
    sockaddr_in address = loopback(port);
    for (int i = 0; i < times; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::accept(listener, nullptr, nullptr) < 0)
            return false;
    }
    return true;
}

[[noreturn]] void runChild(NobodyChild::Mode mode, std::uint16_t port, const char* request, std::size_t requestSize,
                           int times, int resultFd, int releaseFd) {
    // Drop every inherited descriptor (the parent's servers and connections)
    // but the two pipes, moved to 0 and 1.
    if (::dup2(releaseFd, 0) < 0 || ::dup2(resultFd, 1) < 0)
        ::_exit(1);
    // From here on the copies are used, as the original descriptors are closed with all others
    // from 3 up.
    releaseFd = 0;
    resultFd = 1;
    ::close_range(3, ~0U, 0);
    if (mode == NobodyChild::Mode::fillTable) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        // Each held connection takes two descriptors, with 64 to spare: 1000 connections need a
        // hard limit of at least 2064.
        if (limit.rlim_max < 2 * static_cast<rlim_t>(times) + 64 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::_exit(1);
    }
    // The groups must go before the uid, since the process may no longer change them once it has
    // stopped being root.
    const uid_t nobody = NobodyChild::kUid;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0)
        ::_exit(1);
    if (mode == NobodyChild::Mode::sendAndClose)
        sendAndCloseRepeatedly(port, request, requestSize, times, resultFd);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    if (mode == NobodyChild::Mode::listenAndHold || mode == NobodyChild::Mode::fillTable) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 64) != 0)
            ::_exit(1);
        if (mode == NobodyChild::Mode::fillTable) {
            // With port 0 the kernel picks the port at bind, so the real one is read back before
            // connecting to it.
            sockaddr_in bound{};
            socklen_t size = sizeof(bound);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
            if (!holdConnections(fd, ntohs(bound.sin_port), times))
                ::_exit(1);
        }
    } else if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::_exit(1);
    }
    if (mode == NobodyChild::Mode::exchange) {
        // The limit applies to each read, so a peer that keeps sending can make the exchange last
        // longer.
        const timeval wait{kReadSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        writeAll(fd, request, requestSize); // the server may close before reading it
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                ::_exit(kExitTimedOut);
            // A read error such as a connection reset counts as a close by the peer, just like end
            // of file.
            if (got <= 0)
                ::_exit(0);
            if (!writeAll(resultFd, buffer, static_cast<std::size_t>(got)))
                ::_exit(1);
        }
    }
    sockaddr_in own{};
    socklen_t size = sizeof(own);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size);
    const std::uint16_t ownPort = ntohs(own.sin_port);
    // High byte first: port 8080 is sent as 31 and 144.
    const char portBytes[2] = {static_cast<char>(ownPort >> 8), static_cast<char>(ownPort & 0xff)};
    writeAll(resultFd, portBytes, 2);
    ::close(resultFd);
    char byte;
    // Nothing is ever written to this pipe: the read returns 0 when the parent closes its end or
    // dies, which ends the hold.
    while (::read(releaseFd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

} // namespace

std::string NobodyChild::cannotSwitchReason() {
    if (::geteuid() != 0)
        return "switching a client to uid 65534 needs root";
    return {};
}

NobodyChild::NobodyChild(Mode mode, std::uint16_t port, const std::string& request, int times) {
    int result[2];
    int release[2];
    if (::pipe(result) != 0)
        return;
    if (::pipe(release) != 0) {
        ::close(result[0]);
        ::close(result[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(result[0]);
        ::close(release[1]);
        runChild(mode, port, request.data(), request.size(), times, result[1], release[0]);
    }
    ::close(result[1]);
    ::close(release[0]);
    // The parent's copy of the result pipe's write end had to be closed first, or the loop below
    // would never see end of file.
    releaseFd_ = release[1];
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(result[0], buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(result[0]);
    if (mode == Mode::sendAndClose) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Already reaped, so the destructor must not wait for this pid again.
        pid_ = -1;
        started_ = WIFEXITED(status) && WEXITSTATUS(status) == 0 && received.size() == 4;
        // The unsigned cast keeps bytes of 128 and up from being sign-extended into the higher
        // bits.
        for (std::size_t i = 0; started_ && i < 4; ++i)
            connections_ = (connections_ << 8) | static_cast<unsigned char>(received[i]);
        return;
    }
    if (mode == Mode::exchange) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // Status 1 means a step failed in the child; a time-out still counts as started, but not
        // as closed by the peer.
        started_ = WIFEXITED(status) && WEXITSTATUS(status) != 1;
        closedByPeer_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        reply_ = received;
        return;
    }
    // A child that failed before reporting its port leaves the pipe empty.
    started_ = received.size() == 2;
    if (started_)
        localPort_ = static_cast<std::uint16_t>((static_cast<unsigned char>(received[0]) << 8) |
                                                static_cast<unsigned char>(received[1]));
}

NobodyChild::~NobodyChild() {
    // Closing comes before waiting, because a holding child exits only after this.
    if (releaseFd_ >= 0)
        ::close(releaseFd_);
    if (pid_ > 0)
        ::waitpid(pid_, nullptr, 0);
}

} // namespace zarv::test
