/*
 * Takes a snapshot of the registered identities into a local list, then calls the visitor for them
 * one after another on the calling thread.
 */
#include "tasks/backup/IdentityWalk.h"

#include "datastore/VRIdentifierRegistry.h"

#include <list>

namespace zarv::backup::tasks {

void forEachIdentityUntilCancelled(const Poco::Util::TimerTask& task,
                                   const std::function<void(const VRIdentifier&)>& visit) {
    data::VRIdentifierRegistry* registry = data::VRIdentifierRegistry::instance();
    std::list<VRIdentifier> identities;
    if (!registry || !registry->getIdentifiers(identities))
        return;
    for (const VRIdentifier& identity : identities) {
        // Asked before each visit: a cancel lets the visit under way finish and skips the rest.
        if (task.isCancelled())
            return;
        visit(identity);
    }
}

} // namespace zarv::backup::tasks
