#include "platform/SocketOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zarv::platform {

namespace {

constexpr int kReplyWaitMs = 1000;

class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

DiagRequest exactLookup(const sockaddr_in& local, const sockaddr_in& remote) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    request.body.id.idiag_sport = local.sin_port;
    request.body.id.idiag_dport = remote.sin_port;
    request.body.id.idiag_src[0] = local.sin_addr.s_addr;
    request.body.id.idiag_dst[0] = remote.sin_addr.s_addr;
    request.body.id.idiag_if = 0;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

bool parseHexEndpoint(const std::string& text, std::uint32_t& address, std::uint16_t& port) {
    const auto colon = text.find(':');
    if (colon != 8 || text.size() != 13)
        return false;
    try {
        // The kernel prints the address's bytes as one native-order word.
        address = static_cast<std::uint32_t>(std::stoul(text.substr(0, colon), nullptr, 16));
        port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool sameEndpoint(const std::string& text, const sockaddr_in& end, bool anyAddress = false) {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    return parseHexEndpoint(text, address, port) && port == ntohs(end.sin_port) &&
           (address == end.sin_addr.s_addr || (anyAddress && address == INADDR_ANY));
}

} // namespace

sockaddr_in ipv4Endpoint(in_addr_t address, in_port_t port) {
    sockaddr_in end{};
    end.sin_family = AF_INET;
    end.sin_addr.s_addr = address;
    end.sin_port = htons(port);
    return end;
}

std::optional<uid_t> tcpSocketOwnerByNetlink(const sockaddr_in& local, const sockaddr_in& remote) {
    NetlinkSocket socket;
    if (socket.fd() < 0)
        return std::nullopt;
    const timeval wait{kReplyWaitMs / 1000, (kReplyWaitMs % 1000) * 1000};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    DiagRequest request = exactLookup(local, remote);
    if (::sendto(socket.fd(), &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(request)))
        return std::nullopt;
    alignas(nlmsghdr) char reply[8192];
    const ssize_t length = ::recv(socket.fd(), reply, sizeof(reply), 0);
    if (length <= 0)
        return std::nullopt;
    const auto* message = reinterpret_cast<const nlmsghdr*>(reply);
    // NLMSG_ERROR answers a socket the kernel doesn't know (ENOENT).
    if (!NLMSG_OK(message, static_cast<unsigned>(length)) || message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    // The kernel's own lookup: the socket a packet from `remote` to `local`
    // reaches (a listener bound to any address included).
    const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    if (socketInfo->idiag_inode == 0)
        return std::nullopt; // closed by its process: the kernel reports uid 0 whoever opened it
    return socketInfo->idiag_uid;
}

std::optional<uid_t> tcpSocketOwnerInTable(std::istream& table, const sockaddr_in& local, const sockaddr_in& remote) {
    std::string line;
    std::getline(table, line); // column names
    while (std::getline(table, line)) {
        std::istringstream columns(line);
        std::string slot, localText, remoteText, state, queues, timer, retransmits, timeout;
        uid_t uid = 0;
        unsigned long inode = 0;
        if (!(columns >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >> uid >> timeout >>
              inode))
            continue;
        // A listener bound to any address takes connections to `local` too.
        const bool listener = remote.sin_addr.s_addr == INADDR_ANY && remote.sin_port == 0;
        if (sameEndpoint(localText, local, listener) && sameEndpoint(remoteText, remote))
            return inode == 0 ? std::nullopt : std::optional<uid_t>(uid);
    }
    return std::nullopt;
}

std::optional<uid_t> tcpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote) {
    if (const auto owner = tcpSocketOwnerByNetlink(local, remote))
        return owner;
    std::ifstream table("/proc/net/tcp");
    if (!table)
        return std::nullopt;
    return tcpSocketOwnerInTable(table, local, remote);
}

} // namespace zarv::platform
