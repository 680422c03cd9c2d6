// Runs the storage-service double until SIGINT or SIGTERM, or until it has
// answered PUT /vrapi/shutdown:
//   zvrstorage_double [--https] [--pool <name>:<password>]...
// It publishes its port and "UseHTTP" in the machine-wide hive of the current
// XDG folders and prints "port <n>" and one "pool <id> <name>" line per pool.
#include "StorageServiceDouble.h"

#include <Poco/Net/SSLManager.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using zarv::test::StorageServiceDouble;
    StorageServiceDouble::Transport transport = StorageServiceDouble::Transport::Http;
    std::vector<std::pair<std::string, std::string>> pools;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--https") {
            transport = StorageServiceDouble::Transport::Https;
        } else if (argument == "--http") {
            transport = StorageServiceDouble::Transport::Http;
        } else if (argument == "--pool" && i + 1 < argc) {
            const std::string pool = argv[++i];
            const auto colon = pool.find(':');
            pools.emplace_back(pool.substr(0, colon), colon == std::string::npos ? "" : pool.substr(colon + 1));
        } else {
            std::cerr << "usage: " << argv[0] << " [--http|--https] [--pool <name>:<password>]...\n";
            return 2;
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Poco::Net::initializeSSL();
    int exitCode = 0;
    try {
        StorageServiceDouble service(transport);
        std::cout << "port " << service.port() << std::endl;
        for (const auto& [name, password] : pools)
            std::cout << "pool " << service.addPool(name, password).id.toString() << " " << name << std::endl;
        // Runs until a signal, or until it has answered a shutdown request.
        const timespec step{0, 100 * 1000 * 1000};
        while (sigtimedwait(&signals, nullptr, &step) < 0 && !service.waitForShutdownRequest(std::chrono::milliseconds(0))) {
        }
    } catch (const std::exception& e) {
        std::cerr << "zvrstorage_double: " << e.what() << std::endl;
        exitCode = 1;
    }
    Poco::Net::uninitializeSSL();
    return exitCode;
}
