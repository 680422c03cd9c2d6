#pragma once

// Shared by the network benchmarks (header only: every .cpp of this folder is
// a benchmark program of its own).

#include "StorageServiceDouble.h"
#include "XdgEnvironment.h"
#include "network/NetworkSubsystem.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Util/Application.h>
#include <benchmark/benchmark.h>

#include <memory>

namespace zarv::bench {

class BenchApplication : public Poco::Util::Application {
public:
    BenchApplication() { addSubsystem(new network::backup::NetworkSubsystem); }

protected:
    int main(const std::vector<std::string>&) override { return EXIT_OK; }
};

// Private folders and hives, the agent's network subsystem, and the double of
// the current run.
struct BenchEnvironment {
    BenchEnvironment() { Poco::Net::initializeSSL(); }

    test::XdgEnvironment environment;
    Poco::AutoPtr<BenchApplication> application{new BenchApplication};
    std::unique_ptr<test::StorageServiceDouble> service;

    // A fresh service (on a new port, so the agent makes a fresh session pool), without its request log.
    test::StorageServiceDouble& restartService() {
        service.reset();
        service = std::make_unique<test::StorageServiceDouble>();
        service->setRequestLogging(false);
        return *service;
    }
};

// The connections the service accepted in the run, as the counter "connections".
inline void reportConnections(benchmark::State& state, const test::StorageServiceDouble& service) {
    if (state.thread_index() == 0)
        state.counters["connections"] = static_cast<double>(service.connectionsAccepted());
}

} // namespace zarv::bench
