/*
 * Opens an identity's catalog and turns a failure into one log line and an empty result, so a
 * caller has only the optional to check. openCatalog does the work; the helpers word the log line.
 */
#include "filemonitor/CatalogSession.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

namespace zarv::vrfm {

namespace {

void logSkipped(const VRIdentifier& identity, const std::string& reason) {
    logTrace("file monitor: identity " + identity.toString() + " skipped, its catalog cannot be opened: " + reason);
}

// The connection manager answers an identity it has no catalog for with a
// bare null pointer; the line names what is missing instead.
std::string missingCatalogCause(const VRIdentifier& identity) {
    const std::string path = data::backupDatabasePath(identity);
    if (path.empty())
        return "no catalog path (no data folder)";
    if (!Poco::File(path).exists())
        return "catalog file missing: " + path;
    return "catalog file present but not opened: " + path;
}

} // namespace

std::optional<Poco::Data::Session> openCatalog(const VRIdentifier& identity) {
    // The handlers run from the most derived type to the base: NullPointerException is a
    // Poco::Exception, which is a std::exception. In another order the null pointer case would
    // lose its more telling cause.
    try {
        Poco::Data::Session session = data::getBackupSession(identity);
        if (session.isConnected())
            return session;
        logSkipped(identity, "not connected");
    } catch (const Poco::NullPointerException&) {
        logSkipped(identity, missingCatalogCause(identity));
    } catch (const Poco::Exception& e) {
        logSkipped(identity, e.displayText());
    } catch (const std::exception& e) {
        logSkipped(identity, e.what());
    }
    return std::nullopt;
}

} // namespace zarv::vrfm
