/*
 * Gives a 32-bit millisecond count from the steady clock, or from a replacement function held in
 * an atomic pointer.
 */
#include "platform/TickCount.h"

#include <atomic>
#include <chrono>

namespace zarv::platform {

namespace {

std::uint32_t monotonicTickCount()
{
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

std::atomic<TickCountSource> tickSource{nullptr};

} // namespace

std::uint32_t tickCount()
{
    // Loaded once, so a source reset to null between the test and the call cannot lead to a null
    // call.
    const TickCountSource source = tickSource.load(std::memory_order_acquire);
    return source ? source() : monotonicTickCount();
}

void setTickCountSource(TickCountSource source)
{
    tickSource.store(source, std::memory_order_release);
}

} // namespace zarv::platform
