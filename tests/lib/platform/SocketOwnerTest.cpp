/*
 * Checks the lookup of the user that owns a TCP socket, given its local and remote IPv4 ends. Most
 * tests open real loopback sockets and ask three ways, the combined function, netlink and the
 * /proc/net/tcp table, and all three must agree. Child processes supply sockets of another user,
 * and the last test feeds the table reader a fixed text.
 */
#include "platform/SocketOwner.h"

#include "NobodyChild.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using zarv::platform::ipv4Endpoint;
using zarv::platform::tcpSocketOwner;
using zarv::platform::tcpSocketOwnerByNetlink;
using zarv::platform::tcpSocketOwnerInTable;
using zarv::test::NobodyChild;

namespace {

// Kept in network byte order, as sockaddr_in wants it.
const in_addr_t kLoopback = htonl(INADDR_LOOPBACK);

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Asks the kernel for the port in use, which is how a port chosen by bind or connect becomes
// known.
std::uint16_t localPort(int fd) {
    sockaddr_in own{};
    socklen_t size = sizeof(own);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size);
    return ntohs(own.sin_port);
}

// A listener on 127.0.0.1 with a free port.
struct Listener : Descriptor {
    // Port 0 lets the kernel pick a free port, so it can be read back only after the bind.
    Listener() : Descriptor(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address = ipv4Endpoint(kLoopback, 0);
        EXPECT_EQ(0, ::bind(fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        EXPECT_EQ(0, ::listen(fd(), 4));
        port = localPort(fd());
    }
    std::uint16_t port = 0;
};

// The owner by each source on its own: both must agree.
struct Owners {
    std::optional<uid_t> combined;
    std::optional<uid_t> netlink;
    std::optional<uid_t> table;
};

Owners ownersOf(const sockaddr_in& local, const sockaddr_in& remote) {
    std::ifstream table("/proc/net/tcp");
    const auto netlink = tcpSocketOwnerByNetlink(local, remote);
    // An owner may be reported only together with an answer; an answer without an owner is
    // allowed.
    EXPECT_TRUE(netlink.answered || !netlink.owner);
    return Owners{tcpSocketOwner(local, remote), netlink.owner, tcpSocketOwnerInTable(table, local, remote)};
}

void expectOwner(const Owners& owners, std::optional<uid_t> expected) {
    EXPECT_EQ(expected, owners.combined);
    EXPECT_EQ(expected, owners.netlink);
    EXPECT_EQ(expected, owners.table);
}

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body. The semicolon at the place of use completes the statement.
#define SKIP_UNLESS_SWITCHABLE()                                                                                       \
    if (const std::string reason = NobodyChild::cannotSwitchReason(); !reason.empty())                                \
    GTEST_SKIP() << reason

TEST(SocketOwner, ThisProcessOwnsItsClientSocketAndItsListener) {
    Listener listener;
    Descriptor client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in server = ipv4Endpoint(kLoopback, listener.port);
    // The connection completes without an accept, since the kernel queues it for the listener.
    ASSERT_EQ(0, ::connect(client.fd(), reinterpret_cast<sockaddr*>(&server), sizeof(server)));
    const sockaddr_in clientEnd = ipv4Endpoint(kLoopback, localPort(client.fd()));
    expectOwner(ownersOf(clientEnd, server), ::geteuid());
    expectOwner(ownersOf(server, ipv4Endpoint(INADDR_ANY, 0)), ::geteuid());
}

TEST(SocketOwner, AChildOfNobodyOwnsItsClientSocketAndItsListener) {
    SKIP_UNLESS_SWITCHABLE();
    Listener listener;
    const sockaddr_in server = ipv4Endpoint(kLoopback, listener.port);
    // The child must still hold its socket during the lookup, so the object has to outlive the
    // next expectation.
    NobodyChild client(NobodyChild::Mode::connectAndHold, listener.port);
    ASSERT_TRUE(client.started());
    expectOwner(ownersOf(ipv4Endpoint(kLoopback, client.localPort()), server), NobodyChild::kUid);

    NobodyChild listening(NobodyChild::Mode::listenAndHold, 0);
    ASSERT_TRUE(listening.started());
    expectOwner(ownersOf(ipv4Endpoint(kLoopback, listening.localPort()), ipv4Endpoint(INADDR_ANY, 0)),
                NobodyChild::kUid);
}

TEST(SocketOwner, AFourTupleWithoutASocketHasNoOwner) {
    Listener listener;
    // A port held by a bound socket that never connects: no four-tuple uses it.
    Descriptor unused(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in any = ipv4Endpoint(kLoopback, 0);
    ASSERT_EQ(0, ::bind(unused.fd(), reinterpret_cast<sockaddr*>(&any), sizeof(any)));
    const std::uint16_t boundOnly = localPort(unused.fd());
    expectOwner(ownersOf(ipv4Endpoint(kLoopback, boundOnly), ipv4Endpoint(kLoopback, listener.port)), std::nullopt);
}

TEST(SocketOwner, AClientSocketClosedBeforeTheLookupHasNoOwner) {
    Listener listener;
    const int clientFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server = ipv4Endpoint(kLoopback, listener.port);
    ASSERT_EQ(0, ::connect(clientFd, reinterpret_cast<sockaddr*>(&server), sizeof(server)));
    const sockaddr_in clientEnd = ipv4Endpoint(kLoopback, localPort(clientFd));
    // The accepted end stays open to the end of the test, which keeps the connection from
    // vanishing completely once the client closes.
    Descriptor accepted(::accept(listener.fd(), nullptr, nullptr));
    ASSERT_GE(accepted.fd(), 0);
    // The same lookup succeeds first, so the missing owner after the close is due to the close and
    // not to a wrong address.
    expectOwner(ownersOf(clientEnd, server), ::geteuid());
    // The kernel keeps the closing socket (uid 0, inode 0) while the server
    // end is open.
    ::close(clientFd);
    expectOwner(ownersOf(clientEnd, server), std::nullopt);
}

TEST(SocketOwner, TheTableReaderTakesTheUidColumnOfTheExactLineAndAnyAddressListeners) {
    const std::string text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
        "   1: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 2 1\n"
        "   2: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000   33        0 3 1\n"
        "   3: 0100007F:9C41 0100007F:1F90 05 00000000:00000000 00:00000000 00000000     0        0 0 1\n"
        "   4: garbage\n";
    const struct Row {
        sockaddr_in local;
        sockaddr_in remote;
        std::optional<uid_t> owner;
    } rows[] = {
        {ipv4Endpoint(kLoopback, 8080), ipv4Endpoint(INADDR_ANY, 0), 1000},
        {ipv4Endpoint(kLoopback, 40000), ipv4Endpoint(kLoopback, 8080), 65534},
        {ipv4Endpoint(kLoopback, 80), ipv4Endpoint(INADDR_ANY, 0), 33},
        {ipv4Endpoint(kLoopback, 40001), ipv4Endpoint(kLoopback, 8080), std::nullopt}, // closed: inode 0
        {ipv4Endpoint(kLoopback, 40002), ipv4Endpoint(kLoopback, 8080), std::nullopt},
        {ipv4Endpoint(kLoopback, 8080), ipv4Endpoint(kLoopback, 40000), std::nullopt},
    };
    for (const Row& row : rows) {
        // Reading consumes the stream, so each row needs a new one.
        std::istringstream table(text);
        EXPECT_EQ(row.owner, tcpSocketOwnerInTable(table, row.local, row.remote)) << ntohs(row.local.sin_port);
    }
}

} // namespace
