#pragma once

// A plain connection's socket whose blocking reads wait in slices: its
// receive time-out is one slice, and a read waits slice after slice until
// its whole time-out passed, unless it was told to give up after one. The
// wait for a connection's next request is then that request's first read
// itself, with no poll before it, and still ends after a moment when no
// request comes.

#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timespan.h>

namespace zarv::test {

class SlicedReadSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    explicit SlicedReadSocketImpl(poco_socket_t fd) : StreamSocketImpl(fd) {}

    // Sets the receive time-out to `slice`; a read gives up after `whole`.
    void setSlices(const Poco::Timespan& slice, const Poco::Timespan& whole);
    // The next read gives up (throws Poco::TimeoutException) after one slice.
    void giveUpAfterOneSlice() { oneSlice_ = true; }

    using StreamSocketImpl::receiveBytes;
    int receiveBytes(void* buffer, int length, int flags = 0) override;

private:
    Poco::Timespan slice_;
    Poco::Timespan whole_;
    bool oneSlice_ = false;
};

} // namespace zarv::test
