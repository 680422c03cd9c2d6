#include "ui_api/RequestFraming.h"

#include <Poco/Net/HTTPMessage.h>
#include <Poco/String.h>

#include <charconv>
#include <cstdint>

namespace zarv::ui_api {

namespace {

// Every value of the header `name` (without ASCII case), joined with ", ".
std::string allValues(const Poco::Net::MessageHeader& head, const std::string& name, std::size_t& count) {
    std::string joined;
    count = 0;
    for (const auto& [fieldName, value] : head) {
        if (Poco::icompare(fieldName, name) == 0)
            joined += (count++ == 0 ? "" : ", ") + value;
    }
    return joined;
}

bool isDecimalLength(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

std::string refusal(const std::string& name, const std::string& values) {
    return "request refused - " + name + ": " + values;
}

} // namespace

std::optional<std::string> framingFault(const Poco::Net::MessageHeader& head) {
    std::size_t lengths = 0;
    const std::string length = allValues(head, Poco::Net::HTTPMessage::CONTENT_LENGTH, lengths);
    std::size_t hosts = 0;
    const std::string host = allValues(head, "Host", hosts);
    std::size_t encodings = 0;
    const std::string encoding = allValues(head, Poco::Net::HTTPMessage::TRANSFER_ENCODING, encodings);
    if (hosts > 1)
        return refusal("Host", host);
    if (lengths > 1 || (lengths == 1 && !isDecimalLength(length)))
        return refusal("Content-Length", length);
    if (lengths == 1 && encodings > 0)
        return refusal("Content-Length", length + " with Transfer-Encoding: " + encoding);
    return std::nullopt;
}

} // namespace zarv::ui_api
