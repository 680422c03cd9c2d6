#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>

namespace zarv {

// Told the byte count of each block right after it was written (not the
// running total).
using StreamProgress = std::function<void(std::int32_t blockBytes)>;

// Copies block by block until the input ends or either stream fails; returns
// the bytes copied. bufferSize 0 fails the assertion "bufferSize > 0"
// (Poco::AssertionViolationException). With sleepEvery above 0 it pauses
// sleepMs milliseconds after every sleepEvery-th block.
std::uint64_t copyStream(std::istream& in, std::ostream& out, const StreamProgress& progress,
                         std::size_t bufferSize = 8192, int sleepEvery = 0, int sleepMs = 10);

// As copyStream, but copies at most limit bytes: each read asks for no more
// than what is left of the limit.
std::uint64_t copyStreamBytes(std::istream& in, std::ostream& out, std::uint64_t limit,
                              const StreamProgress& progress, std::size_t bufferSize = 8192,
                              int sleepEvery = 0, int sleepMs = 10);

} // namespace zarv
