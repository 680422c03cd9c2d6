/*
 * Writes a request body of declared length to a socket through a 4096-byte buffer. Small writes
 * collect in held_, larger ones send what is held and then most of their own bytes directly, and
 * both paths end in send, which counts down left_ and keeps the first exception. The writer must
 * flush at the end, since the last bytes stay held until then.
 */
#include "network/RequestBodyStream.h"

#include <sys/socket.h>

#include <cstring>

namespace zarv::network::backup::commands {

RequestBodyStream::Buffer::Buffer(Poco::Net::StreamSocket& socket, std::uint64_t length)
    : socket_(socket), left_(length) {
    setp(held_.data(), held_.data() + held_.size());
}

// After one failure nothing more is sent. A block larger than left_ is refused whole, before any
// of its bytes go out.
bool RequestBodyStream::Buffer::send(const char* data, std::size_t size, bool more) {
    if (failure)
        return false;
    if (size == 0)
        return true;
    if (size > left_)
        return false;
    try {
        // A blocking socket's send returns once every byte is handed over.
        socket_.sendBytes(data, static_cast<int>(size), more ? MSG_MORE : 0);
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
    left_ -= size;
    return true;
}

bool RequestBodyStream::Buffer::sendHeld(bool more) {
    const auto size = static_cast<std::size_t>(pptr() - pbase());
    // Resets only the pointers; the bytes stay in held_ for the send below. They count as gone
    // even if that send fails.
    setp(held_.data(), held_.data() + held_.size());
    return size == 0 || send(held_.data(), size, more);
}

std::streamsize RequestBodyStream::Buffer::xsputn(const char* data, std::streamsize size) {
    const auto count = static_cast<std::size_t>(size);
    if (count <= static_cast<std::size_t>(epptr() - pptr())) {
        std::memcpy(pptr(), data, count);
        pbump(static_cast<int>(count));
        return size;
    }
    if (!sendHeld(true))
        return 0;
    // The block's end stays held, so that whatever was sent with MSG_MORE is
    // always followed by a send without it when the body is flushed.
    const std::size_t tail = (count - 1) % held_.size() + 1;
    if (!send(data, count - tail, true))
        return 0;
    std::memcpy(pptr(), data + count - tail, tail);
    pbump(static_cast<int>(tail));
    return size;
}

RequestBodyStream::Buffer::int_type RequestBodyStream::Buffer::overflow(int_type c) {
    // End-of-file as the argument carries no character and asks only for a flush, so that send
    // goes without MSG_MORE.
    const bool end = traits_type::eq_int_type(c, traits_type::eof());
    if (!sendHeld(!end))
        return traits_type::eof();
    if (!end) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int RequestBodyStream::Buffer::sync() {
    return sendHeld(false) ? 0 : -1;
}

RequestBodyStream::RequestBodyStream(Poco::Net::StreamSocket& socket, std::uint64_t length)
    : std::ostream(nullptr), buffer_(socket, length) {
    // The base is built before buffer_ exists, so it starts with a null buffer. Setting the real
    // one also clears the error state that the null buffer caused.
    rdbuf(&buffer_);
}

} // namespace zarv::network::backup::commands
