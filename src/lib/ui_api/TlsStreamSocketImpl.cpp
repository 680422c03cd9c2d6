/*
 * Runs the server side of TLS over a non-blocking descriptor in two styles. takeIn() does what it
 * can at once and stores decrypted bytes in received_; receiveBytes() hands those out first and
 * then, like sendBytes(), loops over the OpenSSL call and poll() until there is a result. Both
 * styles classify OpenSSL's results through outcomeOf(), which needs an error queue cleared before
 * each call. close() ends the session and then the descriptor.
 */
#include "ui_api/TlsStreamSocketImpl.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>

#include <openssl/err.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zarv::ui_api {

namespace {

constexpr int kChunk = 16 * 1024;

std::string lastTlsError() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    return text;
}

} // namespace

TlsStreamSocketImpl::TlsStreamSocketImpl(poco_socket_t acceptedFd, SSL_CTX* context)
    : Poco::Net::StreamSocketImpl(acceptedFd), ssl_(SSL_new(context)) {
    if (!ssl_ || SSL_set_fd(ssl_, acceptedFd) != 1) {
        // The destructor does not run when the constructor throws, so the session is freed here;
        // SSL_free accepts null.
        SSL_free(ssl_);
        throw Poco::Net::SSLException("cannot set up TLS for a connection");
    }
    SSL_set_accept_state(ssl_);
}

TlsStreamSocketImpl::~TlsStreamSocketImpl() {
    close();
}

TlsStreamSocketImpl::Outcome TlsStreamSocketImpl::outcomeOf(int result) {
    if (result > 0)
        return Outcome::done;
    // SSL_get_error also looks at the thread's error queue, so no other OpenSSL call may come
    // between the I/O call and this one.
    const int kind = SSL_get_error(ssl_, result);
    switch (kind) {
    case SSL_ERROR_WANT_READ:
        return Outcome::wantRead;
    case SSL_ERROR_WANT_WRITE:
        return Outcome::wantWrite;
    case SSL_ERROR_ZERO_RETURN:
        return Outcome::closed;
    default:
        break;
    }
    // Remembered for close(): after a fatal error OpenSSL forbids SSL_shutdown on the session.
    failed_ = true;
    // The client went away mid-record, or without a close notice.
    if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (result == 0 || errno == ECONNRESET || errno == EPIPE)
            return Outcome::closed;
        error(errno);
    }
    // The same abrupt end can also arrive as a queued error with this reason; the queue is emptied
    // so that it does not taint a later call.
    if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return Outcome::closed;
    }
    throw Poco::Net::SSLException(lastTlsError());
}

void TlsStreamSocketImpl::awaitReady(Outcome wanted) {
    const Poco::Timespan limit = wanted == Outcome::wantRead ? getReceiveTimeout() : getSendTimeout();
    pollfd watched{sockfd(), static_cast<short>(wanted == Outcome::wantRead ? POLLIN : POLLOUT), 0};
    // poll() takes milliseconds: a limit of 500 microseconds would round to 0 and not wait at all,
    // so it becomes 1. A limit of zero waits without end.
    const int timeout = limit.totalMicroseconds() > 0 ? static_cast<int>(std::max<Poco::Timespan::TimeDiff>(
                                                            limit.totalMilliseconds(), 1))
                                                      : -1;
    int ready = 0;
    do
        ready = ::poll(&watched, 1, timeout);
    while (ready < 0 && errno == EINTR);
    if (ready == 0)
        throw Poco::TimeoutException();
    if (ready < 0)
        error();
}

TlsStreamSocketImpl::Intake TlsStreamSocketImpl::takeIn(std::size_t limit) {
    if (!ssl_)
        return Intake::closed;
    // Drops bytes already handed out, which invalidates earlier views from received().
    if (readFrom_ > 0) {
        received_.erase(0, readFrom_);
        readFrom_ = 0;
    }
    char chunk[kChunk];
    // The limit is checked before each read, so the buffer can pass it by almost a chunk: with a
    // limit of 65536 and 65535 bytes held, one more read can make 81919.
    while (received_.size() < limit) {
        ERR_clear_error();
        const int got = SSL_read(ssl_, chunk, sizeof(chunk));
        Outcome outcome = Outcome::closed;
        try {
            outcome = outcomeOf(got);
        } catch (const Poco::Exception&) {
            ERR_clear_error();
            return Intake::closed; // a failed handshake or a broken record
        }
        if (outcome == Outcome::closed)
            return Intake::closed;
        if (outcome == Outcome::wantWrite)
            return Intake::wantWrite;
        if (outcome == Outcome::wantRead)
            return Intake::wantRead;
        received_.append(chunk, static_cast<std::size_t>(got));
    }
    // Reached when the limit is met, so wantRead here does not mean the input ran dry; callers
    // have to look at the size of received().
    return Intake::wantRead;
}

std::string_view TlsStreamSocketImpl::received() const {
    return std::string_view(received_).substr(readFrom_);
}

bool TlsStreamSocketImpl::handshaken() const {
    return ssl_ && SSL_is_init_finished(ssl_) == 1;
}

void TlsStreamSocketImpl::requireOpen() const {
    if (!ssl_)
        throw Poco::Net::InvalidSocketException();
}

template <typename Io> int TlsStreamSocketImpl::untilDoneOrClosed(Io io) {
    for (;;) {
        ERR_clear_error();
        const int result = io();
        const Outcome outcome = outcomeOf(result);
        if (outcome == Outcome::done)
            return result;
        if (outcome == Outcome::closed)
            return 0;
        awaitReady(outcome);
    }
}

int TlsStreamSocketImpl::receiveBytes(void* buffer, int length, int) {
    requireOpen();
    // Bytes from takeIn() go first to keep the stream in order. With 10 held and a length of 4,
    // three calls return 4, 4 and 2, and the next one reads from the connection.
    if (readFrom_ < received_.size()) {
        const std::size_t count = std::min(received_.size() - readFrom_, static_cast<std::size_t>(length));
        std::memcpy(buffer, received_.data() + readFrom_, count);
        readFrom_ += count;
        if (readFrom_ == received_.size()) {
            received_.clear();
            readFrom_ = 0;
        }
        return static_cast<int>(count);
    }
    return untilDoneOrClosed([&] { return SSL_read(ssl_, buffer, length); });
}

int TlsStreamSocketImpl::sendBytes(const void* buffer, int length, int) {
    requireOpen();
    // A zero result from the loop below means closed, so an empty write has to be answered before
    // it.
    if (length <= 0)
        return 0;
    // Each retry passes the same buffer and length, as OpenSSL requires for a repeated SSL_write.
    const int sent = untilDoneOrClosed([&] { return SSL_write(ssl_, buffer, length); });
    if (sent == 0)
        throw Poco::Net::SSLConnectionUnexpectedlyClosedException();
    return sent;
}

int TlsStreamSocketImpl::available() {
    return static_cast<int>(received_.size() - readFrom_) + (ssl_ ? SSL_pending(ssl_) : 0);
}

void TlsStreamSocketImpl::close() {
    if (ssl_) {
        // Best effort and without waiting: the client may be gone already.
        if (handshaken() && !failed_) {
            ERR_clear_error();
            // Called once, this sends the close notice without waiting for the client's.
            SSL_shutdown(ssl_);
            ERR_clear_error();
        }
        SSL_free(ssl_);
        // Null marks the socket closed: a second close(), such as the destructor's, skips the
        // session, and reads or writes throw.
        ssl_ = nullptr;
    }
    Poco::Net::StreamSocketImpl::close();
}

} // namespace zarv::ui_api
