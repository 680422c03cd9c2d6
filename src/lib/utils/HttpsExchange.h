#pragma once

#include "platform/SocketInterrupter.h"

#include <Poco/Net/HTTPRequest.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace zarv {

// The bounds of one exchange with a server outside the machine: the TCP
// connection, then everything else (TLS handshake, request, whole reply), and
// the whole exchange.
struct HttpsExchangeBounds {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds rest;
    std::chrono::milliseconds total = connect + rest;
};

struct HttpsReply {
    int status = 0;
    std::string reason;
    std::string body;
};

// One request to an https URL and its whole reply, held to one overall
// deadline whatever the server does (silent, trickling, stalling the
// handshake): a watchdog thread of the exchange's own shuts the socket down
// through the interrupter when the deadline passes. Another thread may cut it
// short with the same interrupter (a stop request). The request's method,
// version and headers are the caller's; its target is the URL's path and query
// ("/" when the URL has none) and its Host the URL's. The server is verified
// against the system's CAs plus caFile (empty: none). A reply body longer than
// maxReplyBytes fails. False with the cause in error: "timed out after <n> s",
// "cancelled", or what went wrong. Throws nothing.
bool exchangeOverHttps(const std::string& url, const std::string& caFile, Poco::Net::HTTPRequest& request,
                       const std::string& body, std::size_t maxReplyBytes, const HttpsExchangeBounds& bounds,
                       platform::SocketInterrupter& interrupter, HttpsReply& reply, std::string& error);

// The request target of an URL: its path and query, "/" when it has none.
std::string requestTarget(const std::string& url);

} // namespace zarv
