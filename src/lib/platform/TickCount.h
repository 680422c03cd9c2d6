#pragma once

#include <cstdint>

namespace zarv::platform {

// Milliseconds of the monotonic clock, truncated to 32 bits: the count wraps
// every 49.7 days, so elapsed times are differences taken modulo 2^32.
std::uint32_t tickCount();

// Replaces the clock behind tickCount (for tests that need a wrap at a chosen
// moment); nullptr restores the monotonic clock.
using TickCountSource = std::uint32_t (*)();
void setTickCountSource(TickCountSource source);

} // namespace zarv::platform
