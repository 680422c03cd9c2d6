#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <istream>
#include <optional>

namespace zarv::platform {

// The uid owning the IPv4 TCP socket whose own end is `local` and whose peer
// end is `remote` (0.0.0.0:0 names a listener), as the kernel knows it: asked
// through NETLINK_SOCK_DIAG, else read from /proc/net/tcp. None when neither
// knows such a socket, or when its process has closed it (inode 0: the kernel
// then reports uid 0, whoever opened it).
std::optional<uid_t> tcpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote);

// The two sources on their own.
std::optional<uid_t> tcpSocketOwnerByNetlink(const sockaddr_in& local, const sockaddr_in& remote);
// `table` holds the text of /proc/net/tcp.
std::optional<uid_t> tcpSocketOwnerInTable(std::istream& table, const sockaddr_in& local, const sockaddr_in& remote);

// 127.0.0.1 or another IPv4 address (network byte order) with a port in host order.
sockaddr_in ipv4Endpoint(in_addr_t address, in_port_t port);

} // namespace zarv::platform
