/*
 * Accepts TLS connections on loopback, reads one HTTP request from each, logs it with its form
 * taken apart and answers with the scripted status. Poco's TCPServer hands each accepted socket to
 * a Connection on a pool thread, which calls Impl::serve(), while the test works through the outer
 * class. Both sides share the log, the status, the half-body flag and the delay, under Impl's
 * mutex. The misbehaving server is outside that lock because serve() does not touch it.
 */
#include "CrashReportServerDouble.h"

#include "TestCertificates.h"

#include "utils/RegistrySettings.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/MultipartReader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/TemporaryFile.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <thread>

namespace zarv::test {

namespace {

// The buffer is cut to what the stream really gave: if it ends after 30 of 100 announced bytes, 30
// are returned, not 100 padded with zeros.
std::string readBytes(std::istream& in, std::size_t count) {
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Gives no parts unless the media type is multipart/form-data, in any letter case, and names a
// boundary.
std::vector<ReceivedFormPart> parseForm(const std::string& contentType, const std::string& body) {
    std::vector<ReceivedFormPart> parts;
    std::string mediaType;
    Poco::Net::NameValueCollection parameters;
    Poco::Net::MessageHeader::splitParameters(contentType, mediaType, parameters);
    if (Poco::icompare(mediaType, "multipart/form-data") != 0 || !parameters.has("boundary"))
        return parts;
    try {
        std::istringstream in(body);
        Poco::Net::MultipartReader reader(in, parameters.get("boundary"));
        while (reader.hasNextPart()) {
            Poco::Net::MessageHeader header;
            reader.nextPart(header);
            ReceivedFormPart part;
            std::string disposition;
            Poco::Net::NameValueCollection dispositionParameters;
            // The form field's names are parameters of this header: form-data; name="dump";
            // filename="a.dmp" gives the name dump and the file name a.dmp. What is absent becomes
            // an empty string.
            Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), disposition,
                                                      dispositionParameters);
            part.name = dispositionParameters.get("name", "");
            part.fileName = dispositionParameters.get("filename", "");
            part.mediaType = header.get("Content-Type", "");
            std::ostringstream bytes;
            // The reader's stream ends at the part's boundary, so this copies one part only, zero
            // bytes included.
            Poco::StreamCopier::copyStream(reader.stream(), bytes);
            part.bytes = bytes.str();
            parts.push_back(std::move(part));
        }
    } catch (const Poco::Exception&) {
        // All or nothing: parts read before the error are dropped, so a test cannot take a broken
        // form for a shorter one.
        parts.clear();
    }
    return parts;
}

} // namespace

class CrashReportServerDouble::Impl {
public:
    explicit Impl(Certificate certificate);
    ~Impl();

    void serve(Poco::Net::StreamSocket& socket);
    void stopListening();

    // Set once by the constructor and kept after stopListening(), so url() can still name the port
    // that now refuses connections.
    std::uint16_t port = 0;
    std::string caFile;
    mutable std::mutex mutex;
    std::vector<ReceivedCrashReport> log;
    int status = 200;
    bool closeMidBody = false;
    std::chrono::milliseconds answerDelay{0};
    // Null while the double speaks for itself; url() follows this server's port as long as it
    // exists.
    std::unique_ptr<MisbehavingTlsServer> misbehaving;

private:
    Poco::Net::HTTPServerParams::Ptr params_{new Poco::Net::HTTPServerParams};
    // Serves up to 16 connections at a time. Declared before server_, which keeps a reference to
    // it.
    Poco::ThreadPool threads_{1, 16, 60};
    std::unique_ptr<TestCertificateAuthority> otherAuthority_;
    std::unique_ptr<Poco::Net::SecureServerSocket> socket_;
    std::unique_ptr<Poco::Net::TCPServer> server_;
};

namespace {

// One accepted connection. It holds a plain reference to Impl, which is why Impl's destructor
// waits for the pool's threads.
class Connection : public Poco::Net::TCPServerConnection {
public:
    Connection(const Poco::Net::StreamSocket& socket, CrashReportServerDouble::Impl& owner)
        : TCPServerConnection(socket), owner_(owner) {}

    void run() override { owner_.serve(socket()); }

private:
    CrashReportServerDouble::Impl& owner_;
};

class ConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
public:
    explicit ConnectionFactory(CrashReportServerDouble::Impl& owner) : owner_(owner) {}
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
        // Poco takes ownership of the connection and deletes it after run().
        return new Connection(socket, owner_);
    }

private:
    CrashReportServerDouble::Impl& owner_;
};

} // namespace

CrashReportServerDouble::Impl::Impl(Certificate certificate) {
    caFile = Poco::TemporaryFile::tempName() + ".pem";
    // Written before the server starts, so the file is there for the first client; the destructor
    // removes it.
    sharedTestAuthority().writeCaPem(caFile);
    const Poco::Net::Context::Ptr context = testServerContext(certificate, otherAuthority_);
    params_->setKeepAlive(false);
    // A client that connects and then sends nothing holds its pool thread for at most 30 seconds.
    params_->setTimeout(Poco::Timespan(30, 0));
    socket_ = std::make_unique<Poco::Net::SecureServerSocket>(Poco::Net::SocketAddress("127.0.0.1", 0), 16, context);
    // Binding to port 0 lets the system choose, so the real port is known only now.
    port = socket_->address().port();
    // The server owns the factory, and its copy of socket_ shares the same underlying socket, so a
    // shutdown through socket_ reaches the accepting thread.
    server_ = std::make_unique<Poco::Net::TCPServer>(new ConnectionFactory(*this), threads_, *socket_);
    server_->start();
}

CrashReportServerDouble::Impl::~Impl() {
    stopListening();
    // Stopping the server does not end connections already in serve(), which still use the mutex
    // and the log. Waiting here keeps those alive; a long answer delay therefore also delays
    // destruction.
    threads_.joinAll();
    std::remove(caFile.c_str());
}

// May be called by the test and again by the destructor: the second call finds server_ null and
// returns.
void CrashReportServerDouble::Impl::stopListening() {
    if (!server_)
        return;
    // Wakes the acceptor at once instead of at its next poll time-out.
    ::shutdown(socket_->impl()->sockfd(), SHUT_RDWR);
    // The accepting thread has to end before the socket it polls is closed.
    server_->stop();
    socket_->close();
    server_.reset();
}

void CrashReportServerDouble::Impl::serve(Poco::Net::StreamSocket& socket) {
    try {
        Poco::Net::HTTPServerSession session(socket, params_);
        if (!session.hasMoreRequests())
            return;
        Poco::Net::HTTPServerResponseImpl response(session);
        // The constructor reads and parses the request's head; the body stays in the stream for
        // readBytes().
        Poco::Net::HTTPServerRequestImpl request(response, session, params_);

        ReceivedCrashReport received{recordedHead(request), {}};
        // A request without a Content-Length, such as a chunked one, counts as 0 bytes and is
        // logged with an empty body.
        const std::size_t length = request.hasContentLength()
                                       ? static_cast<std::size_t>(request.getContentLength64())
                                       : 0;
        bool closing = false;
        int answer = 200;
        std::chrono::milliseconds delay{0};
        {
            // Takes the whole script in one step and frees the lock before the slow read, so a
            // setter called while the body arrives affects later requests only.
            std::lock_guard<std::mutex> lock(mutex);
            closing = closeMidBody;
            answer = status;
            delay = answerDelay;
        }
        // Half is rounded down: of 1001 announced bytes, 500 are read.
        received.body = readBytes(request.stream(), closing ? length / 2 : length);
        // The bytes that arrived, not the length the client announced.
        received.bodySize = received.body.size();
        if (!closing)
            received.parts = parseForm(request.getContentType(), received.body);
        {
            // Logged before the answer goes out, so a client that has its answer can rely on
            // requests() holding the request, and a delayed request shows up before it is
            // answered.
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back(std::move(received));
        }
        if (closing) {
            // Unread bytes make the close a reset, as a dropped connection would be.
            socket.close();
            return;
        }
        // Sleeps without the lock, so other connections and the test's calls go on meanwhile.
        std::this_thread::sleep_for(delay);
        response.setVersion(request.getVersion());
        response.setKeepAlive(false);
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer));
        const std::string body = "{}";
        response.setContentType("application/json");
        response.setContentLength64(static_cast<Poco::Int64>(body.size()));
        response.send() << body << std::flush;
    } catch (const Poco::Exception&) {
        // The client went away or refused the certificate.
    }
    // Closing a TLS socket can throw when the peer is already gone; that must not leave the
    // connection's thread.
    try {
        socket.close();
    } catch (const Poco::Exception&) {
    }
}

CrashReportServerDouble::CrashReportServerDouble(Certificate certificate)
    : impl_(std::make_unique<Impl>(certificate)) {}

CrashReportServerDouble::~CrashReportServerDouble() = default;

std::uint16_t CrashReportServerDouble::port() const {
    return impl_->port;
}

std::string CrashReportServerDouble::url() const {
    const std::uint16_t port = impl_->misbehaving ? impl_->misbehaving->port() : impl_->port;
    return "https://127.0.0.1:" + std::to_string(port) + "/minidumps";
}

const std::string& CrashReportServerDouble::caFile() const {
    return impl_->caFile;
}

// Writes the URL as it is now. After misbehave() or behave() the hive keeps the old port until
// this is called again. If the first write fails, the second is not tried.
void CrashReportServerDouble::publish() const {
    if (!setMachineRegistryString("crashReportURL", url()) ||
        !setMachineRegistryString("crashReportCAFile", impl_->caFile))
        throw Poco::IOException("cannot publish the crash-report server in the machine-wide hive");
}

// Returns a copy made under the lock, so the caller can walk it while new requests are logged.
std::vector<ReceivedCrashReport> CrashReportServerDouble::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->log;
}

void CrashReportServerDouble::setStatus(int status) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->status = status;
}

void CrashReportServerDouble::closeMidBody(bool enabled) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->closeMidBody = enabled;
}

void CrashReportServerDouble::answerAfter(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->answerDelay = delay;
}

void CrashReportServerDouble::stopListening() {
    impl_->stopListening();
}

// The normal server keeps listening on its own port; only url() moves. When one misbehaving server
// replaces another, the new one is built before the old one is destroyed.
void CrashReportServerDouble::misbehave(Misbehaviour misbehaviour, std::chrono::milliseconds interval) {
    impl_->misbehaving = std::make_unique<MisbehavingTlsServer>(misbehaviour, interval);
}

void CrashReportServerDouble::behave() {
    impl_->misbehaving.reset();
}

// The count goes with the server: it is 0 again after behave().
int CrashReportServerDouble::misbehavingConnections() const {
    return impl_->misbehaving ? impl_->misbehaving->connections() : 0;
}

} // namespace zarv::test
