/*
 * Runs a callback for the registered identities one after another, from a local list filled before
 * the first turn, and confines a standard or Poco exception to the turn that threw it.
 */
#include "tasks/IdentityWalk.h"

#include "datastore/VRIdentifierRegistry.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>

#include <exception>
#include <list>

namespace zarv::backup::tasks {

namespace {

void logTurnFailed(const std::string& walker, const VRIdentifier& identity, const std::string& error) {
    logTrace(walker + ": vrid:[" + identity.vaultringID.toString() + "], user:[" + identity.userID.toString() +
             "] failed: " + error);
}

} // namespace

bool forEachIdentityUntilCancelled(const Poco::Util::TimerTask* task, const std::string& walker,
                                   const std::function<void(const VRIdentifier&)>& visit) {
    data::VRIdentifierRegistry* registry = data::VRIdentifierRegistry::instance();
    std::list<VRIdentifier> identities;
    if (!registry || !registry->getIdentifiers(identities))
        return false;
    for (const VRIdentifier& identity : identities) {
        // Without a task the walk can't be cancelled and runs to the end of the list.
        if (task && task->isCancelled())
            break;
        // Poco's exceptions derive from std::exception, so their handler has to come first;
        // displayText adds the message, which their what() leaves out.
        try {
            visit(identity);
        } catch (const Poco::Exception& e) {
            logTurnFailed(walker, identity, e.displayText());
        } catch (const std::exception& e) {
            logTurnFailed(walker, identity, e.what());
        }
    }
    return true;
}

} // namespace zarv::backup::tasks
