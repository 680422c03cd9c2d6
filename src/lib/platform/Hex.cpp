/*
 * Converts bytes to hex text and back. Decoding builds its result aside and hands it over only
 * once the whole text has parsed, so a failed call leaves the caller's bytes as they were.
 */
#include "platform/Hex.h"

namespace zarv::platform::hex {

namespace {
const char kDigits[] = "0123456789abcdef";
}

std::string encode(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    text.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

int digitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool decode(const std::string& text, Bytes& bytes) {
    if (text.size() % 2 != 0)
        return false;
    Bytes result;
    result.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = digitValue(text[i]);
        int low = digitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        // The first digit is the high half: "1f" gives 1 << 4 | 15 = 31.
        result.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    bytes.swap(result);
    return true;
}

} // namespace zarv::platform::hex
