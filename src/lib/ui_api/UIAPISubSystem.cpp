/*
 * Brings the local UI API up and down. initialize() hooks up session clean-up, reads the port and
 * scheme settings, binds a plain or TLS socket, builds the server on it, publishes the bound port
 * and only then starts serving. uninitialize() goes the other way, and withdraws the port once the
 * threads are done. server_ being empty marks that there is nothing to stop.
 */
#include "ui_api/UIAPISubSystem.h"

#include "ui_api/ServerTls.h"
#include "ui_api/TlsServerSocket.h"
#include "ui_api/UiApiServer.h"
#include "ui_api/dispatch/SessionManager.h"
#include "utils/NotificationCenter.h"
#include "utils/Logging.h"
#include "utils/RegistrySettings.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <string>

namespace zarv {

namespace {

constexpr int kMinThreads = 2;
constexpr int kMaxThreads = 16;
constexpr int kIdleSeconds = 60;
constexpr int kAddedThreads = 4;
constexpr int kMaxQueued = 100;
constexpr int kMaxConnectionThreads = 16;
constexpr int kBacklog = 64;
const std::string kBindAddress = "127.0.0.1";
const std::string kUseHttpValue = "UseHTTP";

// Address reuse only: the library's one-step bind would set SO_REUSEPORT too,
// which lets a second listener share the port.
void bindAndListen(Poco::Net::ServerSocket& socket, const Poco::Net::SocketAddress& address) {
    // The two flags are address reuse and port reuse, in that order.
    socket.bind(address, true, false);
    socket.listen(kBacklog);
}

} // namespace

UIAPISubSystem::UIAPISubSystem() : threadPool_(kMinThreads, kMaxThreads, kIdleSeconds) {}

UIAPISubSystem::UIAPISubSystem(std::vector<ui_api::UIRequestHandlerFactory::Registration> extraRoutes)
    : threadPool_(kMinThreads, kMaxThreads, kIdleSeconds), extraRoutes_(std::move(extraRoutes)) {}

UIAPISubSystem::~UIAPISubSystem() = default;

const char* UIAPISubSystem::name() const {
    return "UIAPI";
}

void UIAPISubSystem::initialize(Poco::Util::Application&) {
    // The center may be absent; the server then runs without this clean-up.
    if (const auto center = getBackupNotificationCenter()) {
        vaultringRemovedConnection_ = center->vaultringRemoved.connect(
            [](const VRIdentifier& identity) { ui_api::getSessionManager()->removeIdentity(identity); });
    }
    // Raises the pool's maximum from 16 to 20 threads.
    threadPool_.addCapacity(kAddedThreads);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxQueued(kMaxQueued);
    params->setMaxThreads(kMaxConnectionThreads);

    // If this stays 0, the system picks a free port on binding, which is why the real number is
    // read back from the socket below.
    std::uint16_t port = 0;
    getFixedPortNumber(port);
    // Starts as 1, so plain HTTP is used unless the stored value is 0.
    std::uint16_t scheme = 1;
    getUserRegistryWord(kUseHttpValue, scheme);
    const Poco::Net::SocketAddress address(kBindAddress, port);

    const auto serverOn = [&](const Poco::Net::ServerSocket& socket, std::uint16_t hostPort) {
        return std::make_unique<ui_api::UiApiServer>(new ui_api::UIRequestHandlerFactory(hostPort, extraRoutes_),
                                                     threadPool_, socket, params);
    };
    std::unique_ptr<ui_api::UiApiServer> server;
    std::uint16_t boundPort = 0;
    if (scheme != 0) {
        // Poco sockets are handles to a shared implementation, so the server's copy stays open
        // after this local one goes out of scope.
        Poco::Net::ServerSocket socket;
        bindAndListen(socket, address);
        boundPort = socket.address().port();
        logTrace("UI API configured to use HTTP");
        server = serverOn(socket, boundPort);
    } else {
        // Has to come first: it installs the default server context that the next statement
        // fetches.
        createServerContext();
        ui_api::TlsServerSocket socket(Poco::Net::SSLManager::instance().defaultServerContext());
        bindAndListen(socket, address);
        boundPort = socket.address().port();
        logTrace("UI API configured to use HTTPS");
        server = serverOn(socket, boundPort);
    }
    server_ = std::move(server);
    port_ = boundPort;
    // The socket is already listening, so a client that reads the port before start() waits in the
    // backlog instead of being refused. A failed save is only logged.
    if (!savePortNumber(boundPort))
        logTrace("Failed to save configuration with port number");
    logTrace("UI API listening on port " + std::to_string(boundPort));
    server_->start();
}

void UIAPISubSystem::uninitialize() {
    // Done even without a server, because initialize() connects before it binds, and binding can
    // throw.
    vaultringRemovedConnection_.disconnect();
    if (!server_)
        return;
    server_->stop();
    // The pool's threads finish before the server object is destroyed, as they may still be
    // running its work.
    threadPool_.joinAll();
    server_.reset();
    withdrawPublishedPort();
}

// A page then gets port 0 rather than whoever takes the port next; a value
// someone else wrote meanwhile stays.
void UIAPISubSystem::withdrawPublishedPort() {
    std::uint16_t published = 0;
    if (!getUserPortNumber(published) || published != port_)
        return;
    if (!savePortNumber(0))
        logTrace("Failed to save configuration with port number");
}

} // namespace zarv
