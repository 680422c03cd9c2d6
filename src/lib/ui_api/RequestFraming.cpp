/*
 * Vets an HTTP request head in separate stages that share no state. RequestHeadEnd watches the
 * bytes arrive and tells where the head stops, requestHeadFault walks its raw text line by line,
 * and framingFault looks at the parsed fields that decide where the body ends. Both fault
 * functions return the line to log, or nothing when they find no fault. Only RequestHeadEnd keeps
 * state between calls, so each head needs a fresh one.
 */
#include "ui_api/RequestFraming.h"

#include <Poco/Net/HTTPMessage.h>
#include <Poco/String.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

namespace zarv::ui_api {

namespace {

// Every value of the header `name` (without ASCII case), joined with ", ".
std::string allValues(const Poco::Net::MessageHeader& head, const std::string& name, std::size_t& count) {
    std::string joined;
    count = 0;
    for (const auto& [fieldName, value] : head) {
        // The separator depends on the count, not on the joined text, so an empty first value
        // still shows: "" and "5" give ", 5" with a count of 2.
        if (Poco::icompare(fieldName, name) == 0)
            joined += (count++ == 0 ? "" : ", ") + value;
    }
    return joined;
}

bool isDecimalLength(const std::string& text) {
    // The digit check comes first because from_chars accepts a leading minus; "-5", "+5" and "5,
    // 5" all stop here.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still overflow: 9223372036854775807 passes, one more sets an error.
    return error == std::errc() && end == text.data() + text.size();
}

std::string refusal(const std::string& name, const std::string& values) {
    return "request refused - " + name + ": " + values;
}

bool isTokenChar(char c) {
    static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kMarks.find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Visible characters only: no space, no control character.
bool isTarget(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte != 0x7f;
    });
}

bool isRequestLine(std::string_view line) {
    const std::size_t first = line.find(' ');
    // Without a first space the search is skipped, since npos + 1 would wrap to 0 and start over.
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos)
        return false;
    // A further space ends up in here, so "GET /a b HTTP/1.1" gives the version "b HTTP/1.1" and
    // is refused. Two spaces after the method make the target empty instead.
    const std::string_view version = line.substr(second + 1);
    return isToken(line.substr(0, first)) && isTarget(line.substr(first + 1, second - first - 1)) &&
           (version == "HTTP/1.1" || version == "HTTP/1.0");
}

// The head's lines without their line ends, the empty last one left out.
template <typename Visit> bool everyLine(std::string_view head, Visit visit) {
    while (!head.empty()) {
        const std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            break;
        if (!visit(line))
            return false;
    }
    return true;
}

} // namespace

bool RequestHeadEnd::feed(char byte) {
    // '\r' is never counted, so a line holding only CRLF has length 0. In "\r\nGET /
    // HTTP/1.1\r\n\r\n" the first '\n' finds an empty line but nothing started; the last one ends
    // the head.
    if (byte == '\n') {
        const bool emptyLine = lineLength_ == 0;
        lineLength_ = 0;
        return started_ && emptyLine;
    }
    if (byte != '\r') {
        ++lineLength_;
        started_ = true;
    }
    return false;
}

bool holdsWholeRequestHead(std::string_view bytes) {
    RequestHeadEnd end;
    return std::any_of(bytes.begin(), bytes.end(), [&](char byte) { return end.feed(byte); });
}

std::optional<std::string> requestHeadFault(std::string_view head) {
    std::optional<std::string> fault;
    bool first = true;
    everyLine(head, [&](std::string_view line) {
        if (std::exchange(first, false)) {
            if (!isRequestLine(line))
                fault = refusal("request line", std::string(line));
        } else if (const std::size_t colon = line.find(':');
                   colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
            // Without a colon this is the whole line, otherwise just the name, which keeps the
            // field's value out of the message. A continuation line that begins with a space is
            // refused here too.
            fault = refusal("field", std::string(line.substr(0, colon)));
        }
        return !fault;
    });
    return fault;
}

std::optional<std::string> framingFault(const Poco::Net::MessageHeader& head) {
    std::size_t lengths = 0;
    const std::string length = allValues(head, Poco::Net::HTTPMessage::CONTENT_LENGTH, lengths);
    std::size_t hosts = 0;
    const std::string host = allValues(head, "Host", hosts);
    std::size_t encodings = 0;
    const std::string encoding = allValues(head, Poco::Net::HTTPMessage::TRANSFER_ENCODING, encodings);
    // Repeats are refused even when their values agree. A missing Host or a Transfer-Encoding
    // alone passes.
    if (hosts > 1)
        return refusal("Host", host);
    if (lengths > 1 || (lengths == 1 && !isDecimalLength(length)))
        return refusal("Content-Length", length);
    if (lengths == 1 && encodings > 0)
        return refusal("Content-Length", length + " with Transfer-Encoding: " + encoding);
    return std::nullopt;
}

} // namespace zarv::ui_api
