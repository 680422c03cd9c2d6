/*
 * Every byte of a connection passes through the session's buffer. A wait for a request fills that
 * buffer, the head is parsed out of it, and the body stream takes what is left there before the
 * socket is read again. A request only borrows its session, so the session must outlive it, and a
 * body has to be read to its end before the next head is parsed from the same bytes.
 */
#include "DoubleHttpSession.h"

#include "SlicedReadSocketImpl.h"

#include <Poco/Exception.h>

#include <Poco/Net/HTTPChunkedStream.h>
#include <Poco/Net/HTTPHeaderStream.h>
#include <Poco/Net/HTTPStream.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace zarv::test {

// The cast yields null for a socket of another kind, such as a TLS one, which then gets one plain
// receive time-out instead of slices. The pointer is not owned: it refers to the implementation
// held by the session's own socket.
DoubleHttpSession::DoubleHttpSession(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                                     Poco::Timespan linger)
    : HTTPServerSession(socket, params), client_(this->socket().peerAddress()),
      server_(this->socket().address()), secure_(this->socket().secure()),
      sliced_(dynamic_cast<SlicedReadSocketImpl*>(this->socket().impl())) {
    // Bounds the wait for a next request as well as every read of one.
    if (sliced_)
        sliced_->setSlices(linger, params->getKeepAliveTimeout());
    else
        this->socket().setReceiveTimeout(params->getKeepAliveTimeout());
}

DoubleHttpSession::Arrival DoubleHttpSession::lingerForRequest() {
    if (buffered() > 0)
        return Arrival::Came;
    // Needs sliced_, so callers check lingersInRead() first.
    sliced_->giveUpAfterOneSlice();
    try {
        refill();
    } catch (const Poco::TimeoutException&) {
        // Caught ahead of its base class: a time-out leaves the connection usable, while other
        // failures end it.
        return Arrival::NotYet;
    } catch (const Poco::Exception&) {
        return Arrival::Gone;
    }
    // A read that returns with nothing buffered means the client closed its side.
    return buffered() > 0 ? Arrival::Came : Arrival::Gone;
}

bool DoubleHttpSession::awaitRequest() {
    if (!socket().impl()->initialized())
        return false;
    if (buffered() > 0)
        return true;
    // TLS may hold a decrypted request the socket no longer shows.
    if (secure_)
        return hasMoreRequests();
    // The wait is the first read of the request: what arrives is buffered.
    try {
        refill();
    } catch (const Poco::Exception&) {
        return false;
    }
    return buffered() > 0;
}

bool DoubleHttpSession::hasBufferedRequest() {
    return buffered() > 0 || (secure_ && socket().impl()->initialized() && socket().available() > 0);
}

// A body of known length, read straight into the reader's buffer when it
// asks for a block.
class DoubleHttpRequest::FixedLengthBody : public std::streambuf {
public:
    FixedLengthBody(DoubleHttpSession& session, std::uint64_t length) : session_(session), remaining_(length) {}

protected:
    int_type underflow() override {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        // Bodies are mostly read in bulk (xsgetn): the buffer for reads of a
        // few bytes comes only when one is made.
        if (!small_)
            small_ = std::make_unique<char[]>(kSmallReads);
        const std::streamsize got = fill(small_.get(), kSmallReads);
        if (got <= 0)
            return traits_type::eof();
        setg(small_.get(), small_.get(), small_.get() + got);
        return traits_type::to_int_type(*gptr());
    }

    // Takes what underflow left in the small buffer first, then reads past it into the caller's
    // memory. With 4 bytes left and 10 asked for, 4 are copied and fill is asked for the other 6.
    // The loop goes on because one read may bring less than asked.
    std::streamsize xsgetn(char* out, std::streamsize count) override {
        std::streamsize done = std::min<std::streamsize>(egptr() - gptr(), count);
        if (done > 0) {
            std::memcpy(out, gptr(), static_cast<std::size_t>(done));
            gbump(static_cast<int>(done));
        }
        while (done < count) {
            const std::streamsize got = fill(out + done, count - done);
            if (got <= 0)
                break;
            done += got;
        }
        return done;
    }

private:
    std::streamsize fill(char* into, std::streamsize wanted) {
        // Never asks for more than the body still has, so the bytes of a following request stay in
        // the session: with 100 remaining and 4096 wanted it asks for 100. The cap of 1 << 30
        // keeps the count within the int that readBytes returns.
        const auto length = static_cast<std::streamsize>(std::min<std::uint64_t>(
            remaining_, static_cast<std::uint64_t>(std::min<std::streamsize>(wanted, 1 << 30))));
        if (length == 0)
            return 0;
        const int got = session_.readBytes(into, length);
        if (got <= 0) {
            // The connection ended early: with nothing remaining, later reads report the end
            // without touching the socket.
            remaining_ = 0;
            return 0;
        }
        remaining_ -= static_cast<std::uint64_t>(got);
        return got;
    }

    static constexpr std::streamsize kSmallReads = 4096;
    DoubleHttpSession& session_;
    std::uint64_t remaining_;
    std::unique_ptr<char[]> small_;
};

DoubleHttpRequest::DoubleHttpRequest(DoubleHttpSession& session, Poco::Net::HTTPServerResponseImpl& response,
                                     Poco::Net::HTTPServerParams::Ptr params)
    : session_(session), response_(response), params_(std::move(params)) {
    // The head must be parsed first, since the method and headers decide how the body ends.
    // Chunked encoding wins over a stated length.
    Poco::Net::HTTPHeaderInputStream head(session);
    read(head);
    if (getChunkedTransferEncoding()) {
        body_ = std::make_unique<Poco::Net::HTTPChunkedInputStream>(session);
    } else if (hasContentLength() || getMethod() == HTTP_GET || getMethod() == HTTP_HEAD ||
               getMethod() == HTTP_DELETE) {
        // A GET, HEAD or DELETE without a length gets 0, so reading its body ends at once instead
        // of waiting on an open connection.
        const auto length = hasContentLength() ? static_cast<std::uint64_t>(getContentLength64()) : 0;
        bodyBuffer_ = std::make_unique<FixedLengthBody>(session, length);
        body_ = std::make_unique<std::istream>(bodyBuffer_.get());
    } else {
        // With neither chunks nor a length, only the closing of the connection ends the body.
        body_ = std::make_unique<Poco::Net::HTTPInputStream>(session);
    }
}

DoubleHttpRequest::~DoubleHttpRequest() {
    body_.reset(); // before the buffer it reads
}

bool DoubleHttpRequest::secure() const {
    return session_.socket().secure();
}

} // namespace zarv::test
