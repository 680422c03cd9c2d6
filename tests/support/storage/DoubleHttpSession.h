#pragma once

// The stand-in's side of one HTTP connection, at few system calls a request.
// POCO's own server session waits for each next request on an epoll set made
// and closed for that wait (four calls), and its request asks the kernel for
// both ends' addresses each time (two more) and reads a body 4 KiB a call.
// Here a plain connection waits in the read of the request's first bytes
// (its receive time-out bounds the wait), the addresses are taken once a
// connection, and
// a body of known length is read in calls as large as the reader asks for.
// On a plain connection the wait for the next request after a reply is that
// request's first read, given up after a moment (SlicedReadSocketImpl).

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/SocketAddress.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>

namespace zarv::test {

class SlicedReadSocketImpl;

class DoubleHttpSession : public Poco::Net::HTTPServerSession {
public:
    // `linger`: how long lingerForRequest waits on a plain connection (whose
    // socket is a SlicedReadSocketImpl).
    DoubleHttpSession(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                      Poco::Timespan linger);

    // Waits for the next request's first bytes: false once the client has
    // closed, the wait timed out or the socket went.
    bool awaitRequest();
    enum class Arrival { Came, NotYet, Gone };
    // On a plain connection: reads the next request's first bytes, waiting
    // for them up to the linger; NotYet when none came meanwhile, Gone once
    // the client closed or the socket failed.
    Arrival lingerForRequest();
    bool lingersInRead() const { return sliced_ != nullptr; }
    // Whether bytes of a next request were read already (TLS: decrypted),
    // so that no wait for the socket would see them.
    bool hasBufferedRequest();
    // At most `length` body bytes: what the session holds, else one read.
    int readBytes(char* buffer, std::streamsize length) { return read(buffer, length); }

    const Poco::Net::SocketAddress& clientAddress() const { return client_; }
    const Poco::Net::SocketAddress& serverAddress() const { return server_; }
    bool secure() const { return secure_; }

private:
    Poco::Net::SocketAddress client_;
    Poco::Net::SocketAddress server_;
    bool secure_;
    SlicedReadSocketImpl* sliced_; // the socket's, or none
};

// A request read from a DoubleHttpSession.
class DoubleHttpRequest : public Poco::Net::HTTPServerRequest {
public:
    // Reads the request's head; throws what POCO's request parsing throws.
    DoubleHttpRequest(DoubleHttpSession& session, Poco::Net::HTTPServerResponseImpl& response,
                      Poco::Net::HTTPServerParams::Ptr params);
    ~DoubleHttpRequest() override;

    std::istream& stream() override { return *body_; }
    const Poco::Net::SocketAddress& clientAddress() const override { return session_.clientAddress(); }
    const Poco::Net::SocketAddress& serverAddress() const override { return session_.serverAddress(); }
    const Poco::Net::HTTPServerParams& serverParams() const override { return *params_; }
    Poco::Net::HTTPServerResponse& response() const override { return response_; }
    bool secure() const override;

private:
    class FixedLengthBody;

    DoubleHttpSession& session_;
    Poco::Net::HTTPServerResponseImpl& response_;
    Poco::Net::HTTPServerParams::Ptr params_;
    std::unique_ptr<std::streambuf> bodyBuffer_;
    std::unique_ptr<std::istream> body_;
};

} // namespace zarv::test
