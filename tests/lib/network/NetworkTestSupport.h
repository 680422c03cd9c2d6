#pragma once

// Shared by the network tests (header only: every .cpp of this folder is a
// test program of its own).

#include "StorageServiceDouble.h"
#include "XdgEnvironment.h"
#include "network/NetworkSubsystem.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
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

// Keeps the lines written to the trace log so that tests can look for them.
class CapturedTraceLog : public Poco::Channel {
public:
    static CapturedTraceLog& instance() {
        static CapturedTraceLog* log = [] {
            auto* channel = new CapturedTraceLog;
            channel->duplicate(); // held for the life of the process
            return channel;
        }();
        return *log;
    }

    // Makes this the channel of "TraceLogger" (an application replaces the
    // channels of every logger when it is made).
    void attach() {
        Poco::Logger& logger = Poco::Logger::get("TraceLogger");
        logger.setChannel(Poco::AutoPtr<Poco::Channel>(this, true));
        logger.setLevel(Poco::Message::PRIO_TRACE);
    }

    void log(const Poco::Message& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(message.getText());
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    std::size_t countStartingWith(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.rfind(prefix, 0) == 0;
        }));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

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
        CapturedTraceLog::instance().attach();
        CapturedTraceLog::instance().clear();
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

    CapturedTraceLog& traceLog() const { return CapturedTraceLog::instance(); }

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
