#pragma once

#include <Poco/Net/MessageHeader.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarv::ui_api {

// The longest request head read; a longer one is refused.
constexpr std::size_t kMaxRequestHead = 64 * 1024;

// Finds where a request head ends, fed one byte at a time: at the first empty
// line after the request line. Empty lines before the request line are no
// part of the head (HTTP lets a server skip them); a line may end in CRLF or
// LF alone.
class RequestHeadEnd {
public:
    // True when `byte` ended the head.
    bool feed(char byte);
    // False while only empty lines came.
    bool started() const { return started_; }

private:
    bool started_ = false;
    std::size_t lineLength_ = 0;
};

// Whether `bytes` hold a whole request head.
bool holdsWholeRequestHead(std::string_view bytes);

// What is wrong with a request head's text (from the request line to its
// empty line), as the line to log: a request line other than method, target
// and "HTTP/1.0" or "HTTP/1.1" with one space between them, or a field whose
// name is no token (whitespace before the colon included) or that has no
// colon. None when the head is well formed.
std::optional<std::string> requestHeadFault(std::string_view head);

// What makes a request head's framing ambiguous, as the line to log: more
// than one "Content-Length" or "Host", a "Content-Length" that is not one
// decimal number, or one beside a "Transfer-Encoding". None when the head
// frames its body one way only.
std::optional<std::string> framingFault(const Poco::Net::MessageHeader& head);

} // namespace zarv::ui_api
