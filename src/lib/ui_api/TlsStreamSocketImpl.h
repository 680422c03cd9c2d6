#pragma once

#include <Poco/Net/StreamSocketImpl.h>

#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zarv::ui_api {

// The server end of one TLS connection of the UI API. Its descriptor never
// blocks: the head waiter drives the handshake and reads the request head
// with takeIn() without holding a thread, and the bytes it took wait here
// for the connection thread. For that thread, receiveBytes() and sendBytes()
// wait as a blocking socket's would (bounded by the socket's time-outs), and
// a shutdown of the descriptor ends the wait.
class TlsStreamSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    // Takes `acceptedFd` (non-blocking) and waits for the client's handshake.
    TlsStreamSocketImpl(poco_socket_t acceptedFd, SSL_CTX* context);

    enum class Intake { wantRead, wantWrite, closed };
    // Without blocking: goes on with the handshake, then takes the bytes that
    // arrived into received() until it holds `limit` or more. What it waits
    // for to go on; closed when the client closed or the handshake or a
    // record failed.
    Intake takeIn(std::size_t limit);
    // Taken in and not yet read.
    std::string_view received() const;
    bool handshaken() const;

    int receiveBytes(void* buffer, int length, int flags = 0) override;
    int sendBytes(const void* buffer, int length, int flags = 0) override;
    int available() override;
    bool secure() const override { return true; }
    // Sends the close notice when the handshake is done, then closes.
    void close() override;

protected:
    ~TlsStreamSocketImpl() override;

private:
    enum class Outcome { done, wantRead, wantWrite, closed };
    // What an SSL_read or SSL_write that returned `result` came to; throws
    // on a failure other than the client closing.
    Outcome outcomeOf(int result);
    // Waits until the descriptor can do what the last call wanted.
    void awaitReady(Outcome wanted);
    // Runs `io` (an SSL_read or SSL_write) again until it is done, waiting as
    // a blocking socket would; what it returned, or 0 once the client closed.
    template <typename Io> int untilDoneOrClosed(Io io);
    void requireOpen() const;

    SSL* ssl_;
    bool failed_ = false;
    std::string received_;
    std::size_t readFrom_ = 0;
};

} // namespace zarv::ui_api
