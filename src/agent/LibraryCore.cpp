#include "agent/LibraryCore.h"

#include "agent/StopRequestWatch.h"

#include "tasks/TaskQueue.h"
#include "sqliteutils/SqlitePageCache.h"
#include "sqliteutils/WalFrameGathering.h"
#include "utils/BuildConstants.h"
#include "utils/CrashReportUpload.h"
#include "utils/CrashReporting.h"
#include "utils/Folders.h"
#include "utils/Logging.h"
#include "utils/RegistrySettings.h"
#include "utils/SharedTimer.h"
#include "utils/TlsClientContext.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Exception.h>
#include <Poco/Net/Net.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Util/Application.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace zarv {

namespace {

const char* const kUpgradeFailedText = "Failed to upgrade locations, bailing.";
const std::uint32_t kDefaultSqliteHeapLimit = 1048576;
const std::string kCrashReportURLValue = "crashReportURL";

// Creates the crash folder's last level (readable by the owner only: a dump
// describes the process); an existing folder is fine.
void createCrashFolder(const std::string& dataFolder, const std::string& crashFolder) {
    // Without a data folder the crash folder would be relative to the working folder.
    if (dataFolder.empty() || !makeCrashFolderLevel(crashFolder)) {
        printStartupLine("Failed to create the crash folder " + crashFolder);
        throw Poco::CreateFileException("Failed to create the crash folder", crashFolder);
    }
}

std::string crashReportURL() {
    std::string url;
    if (!getMachineRegistryString(kCrashReportURLValue, url) || url.empty())
        url = kDefaultCrashReportURL;
    return url;
}

void sleepForStartupDelay() {
    std::uint32_t delay = 0;
    if (getMachineRegistryDword("startupDelay", delay) && delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

} // namespace

LibraryCore::LibraryCore(const std::string& applicationName, const std::string& logFolder,
                         const InitializerList& initializers)
    : applicationName_(applicationName), logFolder_(logFolder), initializers_(initializers) {}

LibraryCore::~LibraryCore() {
    shutdown();
}

void LibraryCore::initialize(Poco::Util::Application& application) {
    setupCrashReporting(application);
    if (!upgradeLocations()) {
        // Logging is not set up yet; the message can only go to the console.
        printStartupLine(kUpgradeFailedText);
        throw Poco::Exception(kUpgradeFailedText);
    }
    sleepForStartupDelay();
    setupLogging(applicationName_, logFolder_);

    logTrace("calling initializeNetwork");
    Poco::Net::initializeNetwork();
    logTrace("calling initializeSSL");
    Poco::Net::initializeSSL();

    setupSQLite();

    logTrace("calling loadConfiguration");
    application.loadConfiguration();

    for (const auto& initializer : initializers_)
        initializer->initialize();
    logTrace("calling ServerApplication::initialize");
}

void LibraryCore::postInitialize(Poco::Util::Application&) {
    for (const auto& initializer : initializers_)
        initializer->postInitialize();
}

void LibraryCore::shutdown() {
    if (shutDown_)
        return;
    shutDown_ = true;
    shutdownTimer();
    TaskQueue::instance().stop();
    initializers_.clear();
}

void LibraryCore::setupCrashReporting(Poco::Util::Application& application) {
    installCertificateRejection();
    const std::string commandName = application.config().getString("application.baseName", "");
    const std::string dataFolder = getDataPath();
    const std::string crashFolder = dataFolder + "crash_" + commandName;
    createCrashFolder(dataFolder, crashFolder);
    {
        // The sending is bounded, and a stop request ends it at once.
        platform::SocketInterrupter stop;
        StopRequestWatch watch(stop);
        sendPendingCrashReports(crashFolder, crashReportURL(), stoppableCrashReportUploader(stop));
    }

    logTrace("Initializing Breakpad"); // dropped: logging is not set up yet
    setCrashProperty("logfilepath", logFolder_);
    installCrashHandler(crashFolder, writeCrashInfo);
    setCrashProperty("application", commandName);
    setCrashProperty("application_version", kProductVersion);
    setCrashProperty("command_line", commandName);
    setCrashProperty("crash_path", crashFolder);
    setCrashProperty("build_type", "Release");
}

bool LibraryCore::upgradeLocations() {
    for (const auto& initializer : initializers_) {
        if (!initializer->upgradeLocations())
            return false;
    }
    return true;
}

void LibraryCore::setupSQLite() {
    // URI file names must be on before anything opens a database, and
    // sqlite3_config only works before SQLite's first use in the process.
    logTrace("calling sqlite3_config - enabling URI filenames");
    sqlite3_config(SQLITE_CONFIG_URI, 1);
    // No process-wide count of SQLite's heap: it takes one lock in every
    // allocation of every connection. The soft heap limit set below, which
    // reads that count, never bounded the page caches: they live in the pool.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (!data::provideSqlitePageCachePool())
        logTrace("SQLite's page caches stay on the heap: SQLite was in use before its set-up");
    // After the last sqlite3_config: finding the file layer starts SQLite.
    if (!data::installWalFrameGathering())
        logTrace("SQLite writes WAL frames one call each: no default file layer to wrap");

    logTrace("calling registerConnector");
    Poco::Data::SQLite::Connector::registerConnector();
    Poco::Data::SQLite::Connector::enableSharedCache(true);

    std::uint32_t heapLimit = kDefaultSqliteHeapLimit;
    getMachineRegistryDword("sqliteHeapLimit", heapLimit);
    logTracef("calling sqlite3_soft_heap_limit64 - setting value to %u", static_cast<unsigned>(heapLimit));
    sqlite3_soft_heap_limit64(heapLimit);
}

} // namespace zarv
