#pragma once

#include <Poco/Net/StreamSocket.h>

#include <array>
#include <cstdint>
#include <exception>
#include <ostream>
#include <streambuf>

namespace zarv::network::backup::commands {

// The body of a request of known length, written straight to the session's
// socket. The HTTP library's request stream sends every 4 KiB on its own, so
// a chunk reached the service in many small segments, each waking its reader;
// here every block but the body's end goes out with MSG_MORE and the kernel
// joins them into full segments. Bytes past the declared length fail the
// stream; a send that fails is kept for the caller to rethrow.
class RequestBodyStream : public std::ostream {
public:
    RequestBodyStream(Poco::Net::StreamSocket& socket, std::uint64_t length);

    // The exception of the send that failed, if one did.
    std::exception_ptr failure() const { return buffer_.failure; }

private:
    class Buffer : public std::streambuf {
    public:
        Buffer(Poco::Net::StreamSocket& socket, std::uint64_t length);
        std::exception_ptr failure;

    protected:
        std::streamsize xsputn(const char* data, std::streamsize size) override;
        int_type overflow(int_type c) override;
        int sync() override;

    private:
        bool send(const char* data, std::size_t size, bool more);
        bool sendHeld(bool more);

        Poco::Net::StreamSocket& socket_;
        std::uint64_t left_; // bytes the declared length still allows
        std::array<char, 4096> held_;
    };
    Buffer buffer_;
};

} // namespace zarv::network::backup::commands
