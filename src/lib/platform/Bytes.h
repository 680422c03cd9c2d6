#pragma once

#include <cstdint>
#include <vector>

namespace zarv::platform {

using Bytes = std::vector<std::uint8_t>;

} // namespace zarv::platform
