#include "agent/BackupDaemon.h"

#include "agent/BackupInitializer.h"
#include "utils/Folders.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <sys/stat.h>

namespace zarv {

namespace {

const char* const kApplicationName = "backup";
const char* const kTraceLoggerName = "TraceLogger";

} // namespace

BackupDaemon::BackupDaemon() {
    // Everything the agent writes (catalogs, logs, copies, temporary files,
    // crash reports) is private to its user.
    ::umask(S_IRWXG | S_IRWXO);
    LibraryCore::InitializerList initializers;
    initializers.push_back(boost::shared_ptr<LibraryInitializer>(new BackupInitializer(*this)));
    core_ = std::make_unique<LibraryCore>(kApplicationName, getLogPath(getDataPath()), initializers);
}

BackupDaemon::~BackupDaemon() = default;

int BackupDaemon::prepareToRun() {
    instanceLock_ = std::make_unique<AgentInstanceLock>();
    if (!instanceLock_->held()) {
        logOneLine(kApplicationName, core_->logFolder(), instanceLock_->failure());
        return instanceLock_->heldByAnother() ? EXIT_TEMPFAIL : EXIT_CANTCREAT;
    }
    makeDataFolderPrivate(getDataPath(), core_->logFolder());
    return EXIT_OK;
}

void BackupDaemon::initialize(Poco::Util::Application& self) {
    core_->initialize(self);
    // The framework's own messages (each subsystem's start and stop, an
    // exception that ends the start-up) go to the trace log as well.
    if (Poco::Logger::has(kTraceLoggerName))
        config().setString("application.logger", kTraceLoggerName);
    ServiceApplication::initialize(self);
    core_->postInitialize(self);
}

void BackupDaemon::uninitialize() {
    ServiceApplication::uninitialize();
}

void BackupDaemon::reinitialize(Poco::Util::Application& self) {
    ServiceApplication::reinitialize(self);
}

int BackupDaemon::main(const std::vector<std::string>&) {
    try {
        waitForTerminationRequest();
        core_.reset();
    } catch (const Poco::Exception& exception) {
        logTrace("backup:main: Exception.");
        logException(exception);
    }
    return EXIT_OK;
}

} // namespace zarv
