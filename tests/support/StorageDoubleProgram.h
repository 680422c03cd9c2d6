#pragma once

// The storage-service double as its own program, started as scripts/run-agent
// starts it (`--data <folder> --port <n>`), with the machine-wide port and
// scheme the agent reads published in the current XDG hive; or, made without
// a folder and port, on a free port it publishes itself, its state in memory.
// For tests below <build>/tests/ and benchmarks below <build>/bench/.

#include "utils/RegistrySettings.h"
#include "utils/Identifiers.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zarv::test {

class StorageDoubleProgram {
public:
    StorageDoubleProgram(const std::string& dataFolder, std::uint16_t port) : dataFolder_(dataFolder), port_(port) {
        EXPECT_TRUE(setMachineRegistryWord("portNumber", port));
        EXPECT_TRUE(setMachineRegistryWord("UseHTTP", 1));
    }
    StorageDoubleProgram() = default;
    ~StorageDoubleProgram() { stop(); }
    StorageDoubleProgram(const StorageDoubleProgram&) = delete;
    StorageDoubleProgram& operator=(const StorageDoubleProgram&) = delete;

    // A port nobody listens on now.
    static std::uint16_t freePort() {
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        return socket.address().port();
    }

    // Starts the program (with `options` added to its arguments) and waits
    // for its "port" line; the ids of the pools it was asked to add
    // (name:password each), in order.
    std::vector<VaultRingID> start(const std::vector<std::string>& pools = {},
                                   const std::vector<std::string>& options = {}) {
        std::vector<std::string> arguments = options;
        if (!dataFolder_.empty())
            arguments.insert(arguments.end(), {"--data", dataFolder_});
        if (port_ != 0)
            arguments.insert(arguments.end(), {"--port", std::to_string(port_)});
        for (const std::string& pool : pools) {
            arguments.push_back("--pool");
            arguments.push_back(pool);
        }
        Poco::Pipe output;
        process_ = std::make_unique<Poco::ProcessHandle>(
            Poco::Process::launch(executable(), arguments, nullptr, &output, nullptr));
        Poco::PipeInputStream lines(output);
        std::string word, value;
        if (!(lines >> word >> value) || word != "port")
            throw std::runtime_error("zvrstorage_double did not start on port " + std::to_string(port_));
        port_ = static_cast<std::uint16_t>(std::stoi(value));
        std::vector<VaultRingID> ids;
        for (std::size_t i = 0; i < pools.size() && lines >> word >> value; ++i) {
            ids.emplace_back(value);
            std::getline(lines, word);
        }
        if (ids.size() != pools.size())
            throw std::runtime_error("zvrstorage_double did not add its pools");
        return ids;
    }

    std::uint16_t port() const { return port_; }
    int pid() const { return process_->id(); }

    // User and system seconds of the running program so far.
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(process_->id()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14)
                ticks += std::stod(field);
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    // Kills it (SIGKILL) and reaps it: what it had not made durable is lost.
    void kill() {
        if (!process_)
            return;
        Poco::Process::kill(*process_);
        process_->wait();
        process_.reset();
    }

    // Asks it to end (it saves its state) and waits.
    void stop() {
        if (!process_)
            return;
        Poco::Process::requestTermination(process_->id());
        EXPECT_EQ(0, process_->wait());
        process_.reset();
    }

private:
    // <build>/tests/support/storage/zvrstorage_double, from a program below <build>/tests/ or <build>/bench/.
    static std::string executable() {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::size_t tests = self.rfind("/tests/");
        const std::size_t bench = self.rfind("/bench/");
        const std::size_t build = tests == std::string::npos ? bench
                                  : bench == std::string::npos ? tests
                                                               : std::max(tests, bench);
        return self.substr(0, build) + "/tests/support/storage/zvrstorage_double";
    }

    std::string dataFolder_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Poco::ProcessHandle> process_;
};

} // namespace zarv::test
