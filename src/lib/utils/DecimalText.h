#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zarv {

// A 32-bit signed number written as an optional "+" or "-" and one or more
// decimal digits, nothing else (no blanks, no fraction); empty otherwise.
std::optional<std::int32_t> parseInt32(const std::string& text);

} // namespace zarv
