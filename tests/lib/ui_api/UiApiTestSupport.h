#pragma once

// Shared by the UI API tests (header only: every .cpp of this folder is a
// test program of its own).

#include "StorageServiceDouble.h"
#include "TraceCapture.h"
#include "UiApiClient.h"
#include "WaitUntil.h"
#include "XdgEnvironment.h"
#include "network/NetworkSubsystem.h"
#include "ui_api/TerminationHandler.h"
#include "ui_api/UIAPISubSystem.h"
#include "ui_api/dispatch/SessionManager.h"
#include "ui_api/dispatch/SessionRequestHandler.h"
#include "utils/Identifiers.h"
#include "utils/RegistrySettings.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Util/Application.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarv::test {

using Member = std::function<void(HTTPServerRequest&, HTTPServerResponse&)>;

// A handler whose one route runs a function given by the test.
class FunctionHandler : public ui_api::BaseRequestHandler {
public:
    FunctionHandler(std::vector<std::string> segments, Member member, RouteAccess access)
        : ui_api::BaseRequestHandler(std::move(segments)), member_(std::move(member)), access_(access) {}

    std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest&) override {
        return HandlerMethod{member_, access_};
    }

private:
    Member member_;
    RouteAccess access_;
};

// A factory registration for /vrapi/test/<name> (any method) running member.
inline ui_api::UIRequestHandlerFactory::Registration testRoute(const std::string& name, Member member,
                                                              RouteAccess access = RouteAccess::open) {
    return {UriElements("", {"vrapi", "test", name}),
            [member, access](const HTTPServerRequest&, const std::vector<std::string>& segments) {
                return new FunctionHandler(segments, member, access);
            }};
}

// One connection to the server, written and read at the byte level.
class ByteConnection {
public:
    virtual ~ByteConnection() = default;

    // Sends what the peer takes; false once it stopped taking.
    bool send(const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            const long n = sendSome(text.data() + sent, text.size() - sent);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // What arrives until the peer closes or `wait` passes without a byte.
    std::string receive(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        setReceiveWait(wait);
        std::string text;
        char buffer[4096];
        for (;;) {
            const long n = receiveSome(buffer, sizeof(buffer));
            if (n <= 0) {
                closed_ = n == 0;
                return text;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // The first reply's status line, headers and body of "Content-Length" bytes.
    std::string receiveReply(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        setReceiveWait(wait);
        std::string text;
        char byte;
        while (text.find("\r\n\r\n") == std::string::npos && receiveSome(&byte, 1) == 1)
            text += byte;
        const auto length = text.find("Content-Length: ");
        std::size_t body = length == std::string::npos ? 0 : std::stoul(text.substr(length + 16));
        while (body > 0 && receiveSome(&byte, 1) == 1) {
            text += byte;
            --body;
        }
        return text;
    }
    bool closed() const { return closed_; }

protected:
    // Bytes sent; 0 or less once the peer stopped taking.
    virtual long sendSome(const char* bytes, std::size_t count) = 0;
    // Bytes received; 0 when the peer closed (or reset), less when the wait passed.
    virtual long receiveSome(char* bytes, std::size_t count) = 0;
    virtual void setReceiveWait(std::chrono::milliseconds wait) = 0;

private:
    bool closed_ = false;
};

// A plain connection.
class RawConnection : public ByteConnection {
public:
    explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(0, ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    }
    ~RawConnection() override { ::close(fd_); }

protected:
    long sendSome(const char* bytes, std::size_t count) override { return ::send(fd_, bytes, count, MSG_NOSIGNAL); }
    long receiveSome(char* bytes, std::size_t count) override {
        const ssize_t n = ::recv(fd_, bytes, count, 0);
        return n < 0 && errno == ECONNRESET ? 0 : n;
    }
    void setReceiveWait(std::chrono::milliseconds wait) override {
        const timeval limit{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }

private:
    int fd_;
};

// A TLS connection, handshaken on construction (a failed handshake fails the
// test; the connection then reads as closed).
class TlsRawConnection : public ByteConnection {
public:
    explicit TlsRawConnection(std::uint16_t port) {
        try {
            socket_.connect(Poco::Net::SocketAddress("127.0.0.1", port));
            socket_.completeHandshake();
        } catch (const Poco::Exception& fault) {
            ADD_FAILURE() << "TLS connection failed - " << fault.displayText();
        }
    }

protected:
    long sendSome(const char* bytes, std::size_t count) override {
        try {
            return socket_.sendBytes(bytes, static_cast<int>(count));
        } catch (const Poco::Exception&) {
            return -1;
        }
    }
    long receiveSome(char* bytes, std::size_t count) override {
        try {
            return socket_.receiveBytes(bytes, static_cast<int>(count));
        } catch (const Poco::TimeoutException&) {
            return -1;
        } catch (const Poco::Exception&) {
            return 0; // reset or cut mid-record
        }
    }
    void setReceiveWait(std::chrono::milliseconds wait) override {
        try {
            socket_.setReceiveTimeout(Poco::Timespan(wait.count() * 1000));
        } catch (const Poco::Exception&) {
        }
    }

private:
    Poco::Net::SecureStreamSocket socket_{acceptingClientContext()};
};

inline std::unique_ptr<ByteConnection> connectTo(std::uint16_t port, bool tls) {
    if (tls)
        return std::make_unique<TlsRawConnection>(port);
    return std::make_unique<RawConnection>(port);
}

class UiApiApplication : public Poco::Util::Application {
public:
    explicit UiApiApplication(std::vector<ui_api::UIRequestHandlerFactory::Registration> routes) {
        addSubsystem(new network::backup::NetworkSubsystem);
        api = new UIAPISubSystem(std::move(routes));
        addSubsystem(api);
    }
    UIAPISubSystem* api;

protected:
    int main(const std::vector<std::string>&) override { return EXIT_OK; }
};

// The text of one request to 127.0.0.1:port; "Content-Length" only with a body.
inline std::string requestText(std::uint16_t port, const std::string& method, const std::string& path,
                               const HeaderList& headers, const std::optional<std::string>& body, bool close = false) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    if (body)
        text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    if (close)
        text += "Connection: close\r\n";
    return text + "\r\n" + body.value_or("");
}

// A well-formed body of POST /vrapi/vaultrings.
inline std::string poolCreationBody() {
    return R"({"vaultring": {"name": "Office", "password": "p", "passphrase": "q"},)"
           R"( "useraccount": {"name": "n@example.org", "password": "user password", "displayName": "N", "recoveryData": []}})";
}

inline VRIdentifier randomIdentity() {
    return VRIdentifier(VaultRingID(createRandomUuidString()), UserID(createRandomUuidString()),
                        MachineID(createRandomUuidString()));
}

// Fresh folders and hives, a storage-service double, and the UI API
// subsystem in a test application, started by start(); termination
// requests are counted instead of ending the test.
class UiApiTest : public ::testing::Test {
protected:
    UiApiTest() {
        static const bool sslReady = [] {
            Poco::Net::initializeSSL();
            return true;
        }();
        (void)sslReady;
        previousTermination = ui_api::setTerminationRequest([this] { ++terminations; });
        EXPECT_TRUE(setMachineRegistryString("machineGUID", createRandomUuidString()));
    }

    ~UiApiTest() override {
        if (application)
            application->api->uninitialize();
        ui_api::setTerminationRequest(previousTermination);
    }

    // Starts the server with the test routes; the client follows "portNumber".
    // A running server of an earlier start is stopped first.
    void start(std::vector<ui_api::UIRequestHandlerFactory::Registration> routes = {}) {
        if (application) {
            application->api->uninitialize();
            application = nullptr;
        }
        application = new UiApiApplication(std::move(routes));
        trace.attach(); // the application replaced the channels of every logger
        application->api->initialize(*application);
        client = UiApiClient();
    }

    std::string login() { return ui_api::getSessionManager()->addSession(randomIdentity()); }

    static Json::Value parse(const std::string& text) {
        Json::Value value;
        Json::Reader().parse(text, value);
        return value;
    }

    TraceCapture trace;
    XdgEnvironment environment;
    StorageServiceDouble service;
    Poco::AutoPtr<UiApiApplication> application;
    UiApiClient client{0, false};
    std::atomic<int> terminations{0};
    std::function<void()> previousTermination;
};

} // namespace zarv::test
