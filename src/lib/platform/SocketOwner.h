#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <istream>
#include <optional>
#include <vector>

namespace zarv::platform {

// The uid owning the IPv4 TCP socket whose own end is `local` and whose peer
// end is `remote` (0.0.0.0:0 names a listener), as the kernel knows it: asked
// through NETLINK_SOCK_DIAG, and read from /proc/net/tcp only when netlink
// gives no answer at all. None when the kernel knows no such socket, or when
// its process has closed it (inode 0: the kernel then reports uid 0, whoever
// opened it).
std::optional<uid_t> tcpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote);

struct TcpSocketEnds {
    sockaddr_in local;
    sockaddr_in remote;
};

// Netlink's answer. `answered` is false when netlink gave none (no netlink
// socket, no reply, or no socket diagnostics in this kernel): only then is
// the table worth reading.
struct NetlinkSocketOwner {
    bool answered = false;
    std::optional<uid_t> owner;
};
NetlinkSocketOwner tcpSocketOwnerByNetlink(const sockaddr_in& local, const sockaddr_in& remote);

// The owners of many sockets from one pass of the table (`table` holds the
// text of /proc/net/tcp), in the order asked.
std::vector<std::optional<uid_t>> tcpSocketOwnersInTable(std::istream& table, const std::vector<TcpSocketEnds>& sockets);
std::optional<uid_t> tcpSocketOwnerInTable(std::istream& table, const sockaddr_in& local, const sockaddr_in& remote);
// The same from this machine's /proc/net/tcp (none each when it can't be read).
std::vector<std::optional<uid_t>> tcpSocketOwnersInProcTable(const std::vector<TcpSocketEnds>& sockets);

// 127.0.0.1 or another IPv4 address (network byte order) with a port in host order.
sockaddr_in ipv4Endpoint(in_addr_t address, in_port_t port);

} // namespace zarv::platform
