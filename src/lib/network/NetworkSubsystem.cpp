/*
 * Hands out the session pool for the local storage service and keeps it in step with the published
 * port. getNetworkSessionPool looks up the registered subsystem and calls _getSessionPool, which
 * reads the port on each call and then keeps, replaces or makes the pool. The mutex covers the
 * check and the replacement together, so concurrent callers cannot each make a pool.
 */
#include "network/NetworkSubsystem.h"

#include "network/StorageProtocol.h"
#include "utils/Logging.h"
#include "utils/RegistrySettings.h"
#include "utils/SubsystemLookup.h"

namespace zarv::network::backup {

namespace {
const std::string kUseHTTPValue = "UseHTTP";
const std::string kStorageCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
} // namespace

NetworkSubsystem::NetworkSubsystem() = default;

NetworkSubsystem::~NetworkSubsystem() = default;

const char* NetworkSubsystem::name() const {
    return "NetworkManager";
}

void NetworkSubsystem::initialize(Poco::Util::Application&) {}

void NetworkSubsystem::uninitialize() {}

Poco::Net::Context::Ptr makeStorageClientContext() {
    Poco::Net::Context::Params params;
    params.caLocation = "";
    params.loadDefaultCAs = false;
    params.verificationMode = Poco::Net::Context::VERIFY_NONE;
    params.verificationDepth = 9;
    params.cipherList = kStorageCipherList;
    Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    context->enableExtendedCertificateVerification(false);
    return context;
}

std::shared_ptr<SessionPool> NetworkSubsystem::_getSessionPool() {
    std::uint16_t port = 0;
    // A failed read gives the caller nothing but leaves an existing pool in place for a later
    // call.
    if (!portReader_.read(port)) {
        logTrace("NetworkSubsystem::_getSessionPool: Failed to read port number, client unable to connect.");
        return {};
    }

    std::lock_guard<std::mutex> lock(mutex_);
    if (sessionPool_ && sessionPool_->port() != port) {
        logTrace("Port number changed from " + std::to_string(sessionPool_->port()) + " to " + std::to_string(port));
        // Drops only this subsystem's reference. A caller still holding the old pool can go on
        // using it until it lets go.
        sessionPool_.reset();
    }
    if (!sessionPool_) {
        // Read only when a pool is made, so a changed setting takes effect with the next pool. The
        // starting value 0 selects TLS.
        std::uint16_t useHttp = 0;
        getMachineRegistryWord(kUseHTTPValue, useHttp);
        Poco::Net::Context::Ptr context;
        if (useHttp == 0)
            context = makeStorageClientContext();
        sessionPool_ = std::make_shared<SessionPool>(kLocalHost, port, context);
    }
    return sessionPool_;
}

} // namespace zarv::network::backup

namespace zarv::network {

std::shared_ptr<SessionPool> getNetworkSessionPool() {
    backup::NetworkSubsystem* subsystem = findSubsystem<backup::NetworkSubsystem>();
    return subsystem ? subsystem->_getSessionPool() : std::shared_ptr<SessionPool>();
}

} // namespace zarv::network
