#pragma once

#include <cstdarg>
#include <optional>
#include <string>

namespace zarv {

// printf-style formatting into a growing heap buffer (100 bytes first, then
// the reported length plus one; doubled while the formatter reports an
// error, up to a bound). nullopt when the buffer cannot be had or the format
// keeps failing: nothing is to be stored then.
std::optional<std::string> formatMessageV(const char* format, va_list args);
std::optional<std::string> formatMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace zarv
