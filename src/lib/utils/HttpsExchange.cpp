/*
 * Runs one HTTPS request under a deadline that a watchdog enforces by cutting the socket.
 * exchangeOverHttps arms the watchdog with the connection's bound, then sends through a
 * BoundedSession, whose connect publishes the socket and arms the watchdog again for the rest. The
 * reply is read up to a size limit, and exceptions become a failure text. Only after that are the
 * watchdog and the interrupter asked whether the connection was cut, since their answer overrides
 * any other outcome.
 */
#include "utils/HttpsExchange.h"

#include "platform/DeadlineWatchdog.h"
#include "utils/TlsClientContext.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <istream>
#include <optional>
#include <unistd.h>

namespace zarv {

namespace {

using Clock = std::chrono::steady_clock;

Poco::Timespan timespan(std::chrono::milliseconds bound) {
    // Poco counts in microseconds: 1500 ms becomes 1500000.
    return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(bound.count()) * 1000);
}

// A client session whose connection is published to the interrupter before
// it is even connected, and whose deadline moves from the connection's bound
// to the rest's once it is.
class BoundedSession : public Poco::Net::HTTPSClientSession {
public:
    BoundedSession(const Poco::URI& uri, Poco::Net::Context::Ptr context, const HttpsExchangeBounds& bounds,
                   platform::SocketInterrupter& interrupter, platform::DeadlineWatchdog& watchdog)
        : HTTPSClientSession(uri.getHost(), uri.getPort(), context), start_(Clock::now()), context_(context),
          bounds_(bounds),
          interrupter_(interrupter), watchdog_(watchdog) {}

protected:
    // Called by the library when the request is sent over a session that is not yet connected.
    void connect(const Poco::Net::SocketAddress& address) override {
        Poco::Net::StreamSocket plain(address.family());
        // Needs the descriptor, which the socket already has because it was created with an
        // address family. Publishing before connecting lets a stop request cut a connection
        // attempt that hangs.
        published_.emplace(interrupter_, plain.impl()->sockfd());
        plain.connect(address, timespan(bounds_.connect));
        // With a total of 30 s, a rest of 25 s and 8 s already spent, 22 s are left, and the
        // smaller value, 22 s, becomes the new deadline.
        const auto left = bounds_.total - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
        watchdog_.arm(std::min<Clock::duration>(bounds_.rest, left));
        // These timeouts bound a single socket operation; a server that sends a byte now and then
        // never trips them, so the watchdog is needed as well.
        plain.setReceiveTimeout(timespan(bounds_.rest));
        plain.setSendTimeout(timespan(bounds_.rest));
        plain.setNoDelay(true);
        // TLS is added only now, so that the handshake runs under the deadline and timeouts set
        // above.
        attachSocket(Poco::Net::SecureStreamSocket::attach(plain, getHost(), context_));
    }

private:
    Clock::time_point start_;
    Poco::Net::Context::Ptr context_;
    HttpsExchangeBounds bounds_;
    platform::SocketInterrupter& interrupter_;
    platform::DeadlineWatchdog& watchdog_;
    // Optional because it can be built only once a descriptor exists; kept as a member so that the
    // socket stays published for the session's whole life.
    std::optional<platform::PublishedDuplicate> published_;
};

// Reads the reply body; false with the reason when it is too long or ends
// before its announced length.
bool readWholeBody(std::istream& in, const Poco::Net::HTTPResponse& response, std::size_t maxBytes,
                   std::string& body, std::string& error) {
    // The one extra byte tells a full reply from one that is too long: with a limit of 100, a body
    // of 100 bytes passes and one of 150 stops at 101 and fails.
    body.assign(maxBytes + 1, '\0');
    in.read(body.data(), static_cast<std::streamsize>(maxBytes + 1));
    body.resize(static_cast<std::size_t>(in.gcount()));
    if (body.size() > maxBytes) {
        error = "the reply is longer than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    // Without an announced length, as in a chunked reply, this check has nothing to compare with
    // and is skipped.
    if (response.hasContentLength() && static_cast<Poco::Int64>(body.size()) < response.getContentLength64()) {
        error = "the reply ended after " + std::to_string(body.size()) + " of " +
                std::to_string(response.getContentLength64()) + " bytes";
        return false;
    }
    return true;
}

std::string timedOutText(Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return "timed out after " + std::to_string(std::lround(seconds)) + " s";
}

} // namespace

std::string requestTarget(const std::string& url) {
    const std::string target = Poco::URI(url).getPathAndQuery();
    return target.empty() ? "/" : target;
}

bool exchangeOverHttps(const std::string& url, const std::string& caFile, Poco::Net::HTTPRequest& request,
                       const std::string& body, std::size_t maxReplyBytes, const HttpsExchangeBounds& bounds,
                       platform::SocketInterrupter& interrupter, HttpsReply& reply, std::string& error) {
    const Clock::time_point start = Clock::now();
    platform::DeadlineWatchdog watchdog(interrupter);
    // Declared outside the try block so that it can still be asked afterwards. Until connect arms
    // it again, the time for preparing the TLS context counts against this first deadline.
    watchdog.arm(std::min(bounds.connect, bounds.total));
    std::string failure;
    bool done = false;
    try {
        const Poco::URI uri(url);
        if (uri.getScheme() != "https" || uri.getHost().empty()) {
            error = "the address is not an https URL";
            return false;
        }
        // The library counts initialisations; a later one elsewhere is harmless.
        Poco::Net::initializeSSL();
        // Writing to a socket that has been shut down would otherwise raise SIGPIPE, which ends
        // the process by default.
        ignoreBrokenPipeSignal();
        BoundedSession session(uri, makeVerifyingClientContext(uri.getHost(), caFile), bounds, interrupter,
                               watchdog);
        request.setURI(requestTarget(url));
        request.setHost(uri.getHost(), uri.getPort());
        // A POST announces its length even when the body is empty, so the server sees 0 rather
        // than no length.
        if (!body.empty() || request.getMethod() == Poco::Net::HTTPRequest::HTTP_POST)
            request.setContentLength64(static_cast<Poco::Int64>(body.size()));
        std::ostream& out = session.sendRequest(request);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        out.flush();
        // A failed write may only set the stream's state without throwing, so it is checked before
        // waiting for a reply.
        if (!out)
            throw Poco::IOException("the request could not be sent");
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        // An error status such as 404 is not a failure here: the caller judges it. The reply may
        // be partly filled even when the result is false.
        reply.status = response.getStatus();
        reply.reason = response.getReason();
        done = readWholeBody(in, response, maxReplyBytes, reply.body, failure);
    } catch (const Poco::TimeoutException&) {
        failure = timedOutText(start);
    } catch (const Poco::Exception& exception) {
        failure = exception.displayText();
    } catch (const std::exception& exception) {
        failure = exception.what();
    }
    // A cut connection looks like any other failure, or even like a reply
    // that ended: the watchdog and the interrupter know what happened.
    if (watchdog.expired()) {
        error = timedOutText(start);
        return false;
    }
    if (interrupter.interrupted()) {
        error = "cancelled";
        return false;
    }
    if (!done)
        error = failure;
    return done;
}

} // namespace zarv
