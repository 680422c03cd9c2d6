#include "SlicedReadSocketImpl.h"

#include <Poco/Exception.h>

#include <chrono>
#include <utility>

namespace zarv::test {

void SlicedReadSocketImpl::setSlices(const Poco::Timespan& slice, const Poco::Timespan& whole) {
    setReceiveTimeout(slice);
    whole_ = whole;
}

int SlicedReadSocketImpl::receiveBytes(void* buffer, int length, int flags) {
    const bool oneSlice = std::exchange(oneSlice_, false);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        try {
            return StreamSocketImpl::receiveBytes(buffer, length, flags);
        } catch (const Poco::TimeoutException&) {
            if (oneSlice || std::chrono::steady_clock::now() - start >= std::chrono::microseconds(whole_.totalMicroseconds()))
                throw;
        }
    }
}

} // namespace zarv::test
