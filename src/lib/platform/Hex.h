#pragma once

#include "platform/Bytes.h"

#include <string>

// Hex texts of the hive file format and the zvrreg tool.
namespace zarv::platform::hex {

// Lower-case hex, two digits per byte, no separators.
std::string encode(const std::uint8_t* bytes, std::size_t count);
inline std::string encode(const Bytes& bytes) { return encode(bytes.data(), bytes.size()); }

// Digits of either case, an even count; false (bytes untouched) otherwise.
bool decode(const std::string& text, Bytes& bytes);

// The value of one hex digit, or -1.
int digitValue(char c);

} // namespace zarv::platform::hex
