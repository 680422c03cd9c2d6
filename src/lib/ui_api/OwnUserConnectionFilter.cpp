/*
 * Finds the uid that owns the client's end of a connection and compares it with the process's own.
 * check() settles what it can on the caller's thread and queues the rest; the table thread takes
 * the whole queue at once and decides each connection in it. A refusal needs no call: the socket
 * is simply not passed on, and closes when its last copy goes.
 */
#include "ui_api/OwnUserConnectionFilter.h"

#include "platform/SocketOwner.h"
#include "utils/Logging.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace zarv::ui_api {

namespace {

std::optional<sockaddr_in> ipv4Of(const Poco::Net::SocketAddress& address) {
    // Any other address family gives none, so such a connection is refused as one of unknown
    // owner.
    if (address.family() != Poco::Net::SocketAddress::IPv4 || address.length() != sizeof(sockaddr_in))
        return std::nullopt;
    sockaddr_in end{};
    std::memcpy(&end, address.addr(), sizeof(end));
    return end;
}

// The client's socket: its own end is our peer. None when the client is gone already.
std::optional<platform::TcpSocketEnds> clientEnds(const Poco::Net::StreamSocket& socket) {
    try {
        // The ends are swapped, since the lookup is for the client's socket: our peer address is
        // its local one.
        const auto client = ipv4Of(socket.peerAddress());
        const auto server = ipv4Of(socket.address());
        if (client && server)
            return platform::TcpSocketEnds{*client, *server};
    } catch (const Poco::Exception&) {
    }
    return std::nullopt;
}

// An unknown owner counts as a stranger, and each refusal is logged here.
bool isOwnUser(std::optional<uid_t> owner) {
    if (owner && *owner == ::geteuid())
        return true;
    logTrace("connection refused - uid: " + (owner ? std::to_string(*owner) : std::string("unknown")));
    return false;
}

} // namespace

OwnUserConnectionFilter::OwnUserConnectionFilter(Admit admit)
    : admit_(std::move(admit)), thread_([this] { readTables(); }) {}

OwnUserConnectionFilter::~OwnUserConnectionFilter() {
    // A batch under way is not broken off by stop(); the join waits for it, so admit_ is not
    // called after destruction.
    stop();
    thread_.join();
}

void OwnUserConnectionFilter::check(const Poco::Net::StreamSocket& socket) {
    const auto ends = clientEnds(socket);
    if (!ends) {
        // Called for its log line only; without both ends there is nothing to look up.
        isOwnUser(std::nullopt);
        return;
    }
    const platform::NetlinkSocketOwner netlink = platform::tcpSocketOwnerByNetlink(ends->local, ends->remote);
    // An answer without an owner is final and refuses; only a missing answer leads to the table.
    if (netlink.answered) {
        if (isOwnUser(netlink.owner))
            admit_(socket);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return;
        undecided_.push_back(socket);
    }
    waiting_.notify_one();
}

void OwnUserConnectionFilter::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        undecided_.clear();
    }
    waiting_.notify_one();
}

void OwnUserConnectionFilter::readTables() {
    std::unique_lock lock(mutex_);
    for (;;) {
        waiting_.wait(lock, [this] { return stopped_ || !undecided_.empty(); });
        if (stopped_)
            return;
        std::vector<Poco::Net::StreamSocket> batch;
        // Takes everything queued, so one reading of the table serves the whole batch.
        batch.swap(undecided_);
        // Released during the slow lookup, so check() can go on queuing for the next batch.
        lock.unlock();
        std::vector<platform::TcpSocketEnds> ends;
        std::vector<Poco::Net::StreamSocket> known;
        for (const Poco::Net::StreamSocket& socket : batch) {
            // Asked again, as the client may have gone while its connection was queued.
            if (const auto socketEnds = clientEnds(socket)) {
                ends.push_back(*socketEnds);
                known.push_back(socket);
            } else {
                isOwnUser(std::nullopt);
            }
        }
        const std::vector<std::optional<uid_t>> owners = platform::tcpSocketOwnersInProcTable(ends);
        // Both vectors were filled together, so owners[i] belongs to known[i].
        for (std::size_t i = 0; i < known.size(); ++i) {
            if (isOwnUser(owners[i]))
                admit_(known[i]);
        }
        lock.lock();
    }
}

} // namespace zarv::ui_api
