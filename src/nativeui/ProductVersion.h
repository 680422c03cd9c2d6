#pragma once

namespace zarv::nativeui {

// Stands for the product version constant shared with the agent.
inline constexpr const char* kProductVersion = "0.11.12619";

} // namespace zarv::nativeui
