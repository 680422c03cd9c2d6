/*
 * Formats printf-style arguments into a string of whatever length they need, by trying again with
 * a larger buffer. Running out of memory or a format that keeps failing gives an empty optional.
 */
#include "utils/MessageFormat.h"

#include <cstdio>
#include <new>
#include <vector>

namespace zarv {

namespace {

constexpr std::size_t kFirstBufferSize = 100;
// A format the formatter rejects outright (an encoding error) never fits;
// stop doubling somewhere.
constexpr std::size_t kLargestRejectedBuffer = 1 << 20;

} // namespace

std::optional<std::string> formatMessageV(const char* format, va_list args)
{
    try {
        std::vector<char> buffer(kFirstBufferSize);
        for (;;) {
            va_list attempt;
            // vsnprintf uses up the list it is given, so each try needs its own copy.
            va_copy(attempt, args);
            const int length = std::vsnprintf(buffer.data(), buffer.size(), format, attempt);
            va_end(attempt);
            if (length >= 0 && static_cast<std::size_t>(length) < buffer.size())
                return std::string(buffer.data(), static_cast<std::size_t>(length));
            if (length < 0 && buffer.size() >= kLargestRejectedBuffer)
                return std::nullopt;
            // A text of 250 characters reports 250 on the first try and fits in 251 bytes on the
            // second; a negative result tells no size, so the buffer doubles.
            buffer.resize(length < 0 ? buffer.size() * 2 : static_cast<std::size_t>(length) + 1);
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<std::string> formatMessage(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::optional<std::string> message = formatMessageV(format, args);
    va_end(args);
    return message;
}

} // namespace zarv
