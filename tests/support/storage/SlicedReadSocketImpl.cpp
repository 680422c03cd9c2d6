/*
 * Each read blocks for one receive time-out and is repeated until data comes or the whole time has
 * passed.
 */
#include "SlicedReadSocketImpl.h"

#include <Poco/Exception.h>

#include <chrono>
#include <optional>
#include <utility>

namespace zarv::test {

void SlicedReadSocketImpl::setSlices(const Poco::Timespan& slice, const Poco::Timespan& whole) {
    setReceiveTimeout(slice);
    slice_ = slice;
    whole_ = whole;
}

int SlicedReadSocketImpl::receiveBytes(void* buffer, int length, int flags) {
    // Cleared at once, so the request covers this read only, even if it succeeds.
    const bool oneSlice = std::exchange(oneSlice_, false);
    // Taken at the first slice that passed: most reads wait less.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
        try {
            return StreamSocketImpl::receiveBytes(buffer, length, flags);
        } catch (const Poco::TimeoutException&) {
            if (oneSlice)
                throw;
            const auto now = std::chrono::steady_clock::now();
            // With slices of 2 s and 10 s in all, the first time-out sets the deadline 8 s ahead,
            // and the fifth throws.
            if (!deadline)
                deadline = now + std::chrono::microseconds((whole_ - slice_).totalMicroseconds());
            if (now >= *deadline)
                throw;
        }
    }
}

} // namespace zarv::test
