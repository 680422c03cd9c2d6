#include "ui_api/OwnUserConnectionFilter.h"

#include "platform/SocketOwner.h"
#include "utils/Logging.h"

#include <Poco/Net/StreamSocket.h>

#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace zarv::ui_api {

namespace {

std::optional<sockaddr_in> ipv4Of(const Poco::Net::SocketAddress& address) {
    if (address.family() != Poco::Net::SocketAddress::IPv4 || address.length() != sizeof(sockaddr_in))
        return std::nullopt;
    sockaddr_in end{};
    std::memcpy(&end, address.addr(), sizeof(end));
    return end;
}

std::optional<uid_t> clientOwner(const Poco::Net::StreamSocket& socket) {
    try {
        const auto client = ipv4Of(socket.peerAddress());
        const auto server = ipv4Of(socket.address());
        if (!client || !server)
            return std::nullopt;
        // The client's socket: its own end is our peer.
        return platform::tcpSocketOwner(*client, *server);
    } catch (const Poco::Exception&) {
        return std::nullopt; // the client is gone already
    }
}

} // namespace

bool OwnUserConnectionFilter::accept(const Poco::Net::StreamSocket& socket) {
    const std::optional<uid_t> owner = clientOwner(socket);
    if (owner && *owner == ::geteuid())
        return true;
    logTrace("connection refused - uid: " + (owner ? std::to_string(*owner) : std::string("unknown")));
    return false;
}

} // namespace zarv::ui_api
