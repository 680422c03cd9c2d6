/*
 * Finds the uid behind an IPv4 TCP socket, first with one exact netlink query and, when that gives
 * no answer, by scanning the text of /proc/net/tcp. A netlink answer without an owner is final and
 * does not lead to the scan. The scan parses a row once and compares it with the sockets still
 * unmatched, so many lookups share one pass. Endpoints travel as sockaddr_in in network byte
 * order; ports are converted only to compare them with the table's text. The one state kept
 * between calls is a process-wide flag saying that netlink has returned a socket before.
 */
#include "platform/SocketOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
    // Two copies would close the same descriptor twice, and the second close could hit an
    // unrelated file that had reused the number.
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
    // Without a dump flag the kernel looks up a single socket and sends one message, so one recv
    // is enough.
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
    // With no cookie given, the kernel matches by the endpoints alone.
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// Takes exactly eight hex digits, a colon and four: "0100007F:1F90" has its colon at 8 and 13
// characters, and gives port 8080. The longer IPv6 form fails the length test.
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

// `anyAddress` loosens only the address; the port must still match.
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

// Each `return {}` leaves `answered` false and so sends tcpSocketOwner to the table, while {true,
// nullopt} is a definite "no owner".
NetlinkSocketOwner tcpSocketOwnerByNetlink(const sockaddr_in& local, const sockaddr_in& remote) {
    // ENOENT also answers a kernel without TCP socket diagnostics: it means
    // "no such socket" only once netlink has found one in this process.
    static std::atomic<bool> diagnosticsSeen{false};
    NetlinkSocket socket;
    if (socket.fd() < 0)
        return {};
    // 1000 ms becomes {1, 0}; 1500 would become {1, 500000}. The limit turns a missing reply into
    // the fallback instead of a hang.
    const timeval wait{kReplyWaitMs / 1000, (kReplyWaitMs % 1000) * 1000};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    DiagRequest request = exactLookup(local, remote);
    if (::sendto(socket.fd(), &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(request)))
        return {};
    alignas(nlmsghdr) char reply[8192];
    const ssize_t length = ::recv(socket.fd(), reply, sizeof(reply), 0);
    if (length <= 0)
        return {};
    const auto* message = reinterpret_cast<const nlmsghdr*>(reply);
    // The header and the length it claims must lie within the received bytes before its other
    // fields are used.
    if (!NLMSG_OK(message, static_cast<unsigned>(length)))
        return {};
    if (message->nlmsg_type == NLMSG_ERROR) {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
            return {};
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        if (error->error == -ENOENT && diagnosticsSeen.load())
            return {true, std::nullopt};
        return {};
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return {};
    // Set before the inode test: a socket already closed by its process still proves that
    // diagnostics work.
    diagnosticsSeen = true;
    // The kernel's own lookup: the socket a packet from `remote` to `local`
    // reaches (a listener bound to any address included).
    const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    if (socketInfo->idiag_inode == 0)
        return {true, std::nullopt}; // closed by its process: the kernel reports uid 0 whoever opened it
    return {true, socketInfo->idiag_uid};
}

std::vector<std::optional<uid_t>> tcpSocketOwnersInTable(std::istream& table, const std::vector<TcpSocketEnds>& sockets) {
    std::vector<std::optional<uid_t>> owners(sockets.size());
    std::vector<bool> found(sockets.size(), false);
    std::size_t left = sockets.size();
    std::string line;
    std::getline(table, line); // column names
    // Stops as soon as all sockets are matched, and reads no row when none were asked for.
    while (left > 0 && std::getline(table, line)) {
        std::istringstream columns(line);
        std::string slot, localText, remoteText, state, queues, timer, retransmits, timeout;
        uid_t uid = 0;
        unsigned long inode = 0;
        // Queues and timer are pairs joined by a colon, so each reads as one word. A row with a
        // missing or unreadable column up to the inode is skipped.
        if (!(columns >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >> uid >> timeout >>
              inode))
            continue;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (found[i])
                continue;
            const TcpSocketEnds& ends = sockets[i];
            // A listener bound to any address takes connections to `local` too.
            const bool listener = ends.remote.sin_addr.s_addr == INADDR_ANY && ends.remote.sin_port == 0;
            if (sameEndpoint(localText, ends.local, listener) && sameEndpoint(remoteText, ends.remote)) {
                found[i] = true;
                --left;
                // A row with inode 0 still counts as found, so its owner stays empty and no later
                // row can fill it.
                if (inode != 0)
                    owners[i] = uid;
            }
        }
    }
    return owners;
}

std::optional<uid_t> tcpSocketOwnerInTable(std::istream& table, const sockaddr_in& local, const sockaddr_in& remote) {
    return tcpSocketOwnersInTable(table, {TcpSocketEnds{local, remote}}).front();
}

std::vector<std::optional<uid_t>> tcpSocketOwnersInProcTable(const std::vector<TcpSocketEnds>& sockets) {
    std::ifstream table("/proc/net/tcp");
    // One empty entry for each socket keeps the result as long as the request, which the call to
    // front() in tcpSocketOwner relies on.
    if (!table)
        return std::vector<std::optional<uid_t>>(sockets.size());
    return tcpSocketOwnersInTable(table, sockets);
}

std::optional<uid_t> tcpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote) {
    const NetlinkSocketOwner netlink = tcpSocketOwnerByNetlink(local, remote);
    if (netlink.answered)
        return netlink.owner;
    return tcpSocketOwnersInProcTable({TcpSocketEnds{local, remote}}).front();
}

} // namespace zarv::platform
