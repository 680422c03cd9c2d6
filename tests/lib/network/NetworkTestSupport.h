#pragma once

// Shared by the network tests (header only: every .cpp of this folder is a
// test program of its own).

#include "StorageServiceDouble.h"
#include "TraceCapture.h"
#include "XdgEnvironment.h"
#include "network/NetworkSubsystem.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Util/Application.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarv::test {

// A running application with the agent's network subsystem registered, as the
// commands expect to find it.
class NetworkApplication : public Poco::Util::Application {
public:
    NetworkApplication() { addSubsystem(new network::backup::NetworkSubsystem); }

protected:
    int main(const std::vector<std::string>&) override { return EXIT_OK; }
};

// Fresh folders and hives, a fresh application (so a fresh session pool) and,
// unless a test asks otherwise, a storage-service double over plain HTTP.
class StorageServiceTest : public ::testing::Test {
protected:
    StorageServiceTest() {
        static const bool sslReady = [] {
            Poco::Net::initializeSSL();
            return true;
        }();
        (void)sslReady;
        trace.attach(); // the application made above replaced the channels of every logger
    }

    void startService(StorageServiceDouble::Transport transport = StorageServiceDouble::Transport::Http) {
        service = std::make_unique<StorageServiceDouble>(transport);
    }

    void SetUp() override {
        if (startsService())
            startService();
    }

    virtual bool startsService() const { return true; }

    std::shared_ptr<network::SessionPool> currentPool() const { return network::getNetworkSessionPool(); }

    const TraceCapture& traceLog() const { return trace; }

    TraceCapture trace; // first in, last out: outlives everything that logs
    XdgEnvironment environment;
    Poco::AutoPtr<NetworkApplication> application{new NetworkApplication};
    std::unique_ptr<StorageServiceDouble> service;
};

inline std::string patternBytes(std::size_t size, unsigned seed = 7) {
    std::string bytes(size, '\0');
    unsigned value = seed;
    for (char& byte : bytes) {
        value = value * 1103515245u + 12345u;
        byte = static_cast<char>(value >> 24);
    }
    return bytes;
}

inline bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

} // namespace zarv::test
