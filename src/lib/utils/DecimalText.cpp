/*
 * Parses by accumulating the magnitude in 64 bits and applying the sign last, so that range checks
 * need no overflowing 32-bit arithmetic.
 */
#include "utils/DecimalText.h"

#include <limits>

namespace zarv {

std::optional<std::int32_t> parseInt32(const std::string& text) {
    const bool signed_ = !text.empty() && (text[0] == '+' || text[0] == '-');
    std::size_t at = signed_ ? 1 : 0;
    if (at == text.size())
        return std::nullopt;
    // 2147483648, one above the maximum, must pass the loop because "-2147483648" is valid;
    // without the minus it is refused below.
    constexpr std::int64_t kLimit = std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1;
    std::int64_t magnitude = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9')
            return std::nullopt;
        magnitude = magnitude * 10 + (text[at] - '0');
        if (magnitude > kLimit)
            return std::nullopt;
    }
    const std::int64_t value = text[0] == '-' ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

} // namespace zarv
