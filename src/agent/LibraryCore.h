#pragma once

#include "agent/LibraryInitializer.h"

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

namespace zarv {

// Prepares the process before any subsystem runs and stops the shared
// workers before any subsystem is uninitialised.
class LibraryCore {
public:
    using InitializerList = std::vector<boost::shared_ptr<LibraryInitializer>>;

    LibraryCore(const std::string& applicationName, const std::string& logFolder,
                const InitializerList& initializers);
    // Stops the shared timer, then the task queue.
    ~LibraryCore();
    LibraryCore(const LibraryCore&) = delete;
    LibraryCore& operator=(const LibraryCore&) = delete;

    // Crash reporting, the move of old locations, the start-up delay, logging,
    // network and TLS, SQLite, configuration files and the initializers.
    // Throws Poco::Exception when the old locations cannot be moved.
    void initialize(Poco::Util::Application& application);
    void postInitialize(Poco::Util::Application& application);
    // Stops the shared timer, then the task queue, and releases the
    // initializers; only the first call does anything.
    void shutdown();

    const std::string& applicationName() const { return applicationName_; }
    const std::string& logFolder() const { return logFolder_; }

private:
    void setupCrashReporting(Poco::Util::Application& application);
    bool upgradeLocations();
    void setupSQLite();

    std::string applicationName_;
    std::string logFolder_;
    InitializerList initializers_;
    bool shutDown_ = false;
};

} // namespace zarv
