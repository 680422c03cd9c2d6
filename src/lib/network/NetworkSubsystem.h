#pragma once

#include "network/SessionPool.h"
#include "network/StoragePortReader.h"

#include <Poco/Util/Subsystem.h>

#include <memory>
#include <mutex>

namespace zarv::network::backup {

// Owns the connection settings of the local storage service and the one pool
// of client sessions to it. The pool is made on first use and replaced when
// the port the service publishes changes.
class NetworkSubsystem : public Poco::Util::Subsystem {
public:
    NetworkSubsystem();

    const char* name() const override; // "NetworkManager"

    // The current pool, made or replaced as the published port requires;
    // empty when the port cannot be read.
    std::shared_ptr<SessionPool> _getSessionPool();

protected:
    ~NetworkSubsystem() override;
    void initialize(Poco::Util::Application& app) override;
    void uninitialize() override;

private:
    std::mutex mutex_;
    std::shared_ptr<SessionPool> sessionPool_;
    StoragePortReader portReader_;
};

// The TLS client settings of the storage-service sessions: TLS 1.2 or later,
// no certificate verification (the service at 127.0.0.1 presents a
// self-signed certificate). Used by this pool only, never installed as the
// process's default client context.
Poco::Net::Context::Ptr makeStorageClientContext();

} // namespace zarv::network::backup

namespace zarv::network {

// The session pool of the running application's network subsystem; empty when
// the subsystem is not registered or the port cannot be read.
std::shared_ptr<SessionPool> getNetworkSessionPool();

} // namespace zarv::network
