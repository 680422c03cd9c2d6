// Runs the storage-service double until SIGINT or SIGTERM, or until it has
// answered PUT /vrapi/shutdown:
//   zvrstorage_double [--https] [--pool <name>:<password>]... [--data <folder> [--sync-each-put]] [--port <n>]
// Without --port it listens on a free port and publishes it and "UseHTTP" in
// the machine-wide hive of the current XDG folders; with --port it listens
// there and leaves the hive alone (whoever starts it has published the port).
// With --data its pools and chunks are kept in that folder alone, each change
// written as it happens: a PUT is answered once its chunk is on disk, the
// chunks that arrive together made durable by one sync round, or with
// --sync-each-put by one sync each; it listens once the folder's records are
// read (the chunks' bytes are checked after), starts on a full disk too and
// answers a change it cannot write with 507. It keeps no request log. It prints "port <n>" and one
// "pool <id> <name>" line per pool it was asked to add.
#include "StorageServiceDouble.h"
#include "StorageServiceDoubleChunks.h"
#include "utils/FreedMemory.h"

#include <Poco/Net/SSLManager.h>

#include <Poco/Net/NetException.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <malloc.h>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    using zarv::test::StorageServiceDouble;
    StorageServiceDouble::Transport transport = StorageServiceDouble::Transport::Http;
    std::vector<std::pair<std::string, std::string>> pools;
    std::string dataFolder;
    zarv::test::FolderKeeping keeping;
    int port = 0;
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
        } else if (argument == "--sync-each-put") {
            keeping.syncEachPut = true;
        } else if (argument == "--data" && i + 1 < argc) {
            dataFolder = argv[++i];
        } else if (argument == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
            if (port <= 0 || port > 65535) {
                std::cerr << "zvrstorage_double: invalid port " << argv[i] << std::endl;
                return 2;
            }
        } else {
            std::cerr << "usage: " << argv[0]
                      << " [--http|--https] [--pool <name>:<password>]... [--data <folder> [--sync-each-put]]"
                         " [--port <n>]\n";
            return 2;
        }
    }

    // Chunk bytes go between socket and file in blocks; other bodies are read
    // whole: mapped apart from the heap, a large one goes back to the system
    // when its request ends, so the resident size does not keep the
    // high-water mark of concurrent requests.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // A connection thread each: glibc would give most of them an arena of
    // their own, each keeping its freed bytes.
    mallopt(M_ARENA_MAX, 4);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Only HTTPS needs the TLS library set up; left alone, most of its pages
    // are never read in.
    const bool secure = transport == StorageServiceDouble::Transport::Https;
    if (secure)
        Poco::Net::initializeSSL();
    int exitCode = 0;
    try {
        std::unique_ptr<StorageServiceDouble> created;
        try {
            // A restarted double answers nothing before its folder is read.
            created = dataFolder.empty()
                          ? std::make_unique<StorageServiceDouble>(transport, port == 0,
                                                                   static_cast<std::uint16_t>(port))
                          : std::make_unique<StorageServiceDouble>(transport, port == 0,
                                                                   static_cast<std::uint16_t>(port), dataFolder,
                                                                   keeping);
        } catch (const Poco::Net::NetException& e) {
            std::cerr << "zvrstorage_double: cannot listen on port " << port << ": " << e.displayText()
                      << " (is another program using it?)" << std::endl;
            if (secure)
                Poco::Net::uninitializeSSL();
            return 1;
        }
        StorageServiceDouble& service = *created;
        service.setRequestLogging(false);
        std::cout << "port " << service.port() << std::endl;
        for (const auto& [name, password] : pools)
            std::cout << "pool " << service.addPool(name, password).id.toString() << " " << name << std::endl;
        // Runs until a signal, or until it has answered a shutdown request.
        // Once a second the transfer blocks no request holds are freed and
        // the pages malloc holds free go back to the system: a burst of
        // requests frees its bodies and blocks across several arenas, which
        // keep them otherwise.
        const timespec step{0, 100 * 1000 * 1000};
        for (int steps = 1; sigtimedwait(&signals, nullptr, &step) < 0 &&
                            !service.waitForShutdownRequest(std::chrono::milliseconds(0));
             ++steps) {
            if (steps % 10 == 0) {
                zarv::test::TransferBlock::freeIdle();
                zarv::returnFreedMemory();
            }
        }
    } catch (const Poco::Exception& e) {
        // Its text names the file and the cause.
        std::cerr << "zvrstorage_double: " << e.displayText() << std::endl;
        exitCode = 1;
    } catch (const std::exception& e) {
        std::cerr << "zvrstorage_double: " << e.what() << std::endl;
        exitCode = 1;
    }
    if (secure)
        Poco::Net::uninitializeSSL();
    return exitCode;
}
