#pragma once

#include <Poco/Net/MessageHeader.h>

#include <optional>
#include <string>

namespace zarv::ui_api {

// What makes a request head's framing ambiguous, as the line to log: more
// than one "Content-Length" or "Host", a "Content-Length" that is not one
// decimal number, or one beside a "Transfer-Encoding". None when the head
// frames its body one way only.
std::optional<std::string> framingFault(const Poco::Net::MessageHeader& head);

} // namespace zarv::ui_api
