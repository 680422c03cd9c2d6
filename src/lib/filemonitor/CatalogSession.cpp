#include "filemonitor/CatalogSession.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>

namespace zarv::vrfm {

namespace {

void logSkipped(const VRIdentifier& identity, const std::string& reason) {
    logTrace("file monitor: identity " + identity.toString() + " skipped, its catalog cannot be opened: " + reason);
}

} // namespace

std::optional<Poco::Data::Session> openCatalog(const VRIdentifier& identity) {
    try {
        Poco::Data::Session session = data::getBackupSession(identity);
        if (session.isConnected())
            return session;
        logSkipped(identity, "not connected");
    } catch (const Poco::Exception& e) {
        logSkipped(identity, e.displayText());
    } catch (const std::exception& e) {
        logSkipped(identity, e.what());
    }
    return std::nullopt;
}

} // namespace zarv::vrfm
