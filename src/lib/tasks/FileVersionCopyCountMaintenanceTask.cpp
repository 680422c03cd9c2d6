/*
 * Runs one copy-count pass for one identity: the creator names the task after its pool, and
 * execute hands the task itself to a manager, which polls it for a cancel while it works.
 */
#include "tasks/FileVersionCopyCountMaintenanceTask.h"

#include "tasks/FileVersionCopyCountManager.h"

#include <boost/make_shared.hpp>

namespace zarv::backup::tasks {

FileVersionCopyCountMaintenanceTask::FileVersionCopyCountMaintenanceTask(const std::string& name,
                                                                         const VRIdentifier& identity)
    : IdentityMaintenanceTask(name, FileVersionCopyCount, identity) {}

void FileVersionCopyCountMaintenanceTask::execute() {
    // A task that is already cancelling ends here, before a session is opened.
    if (isCancelling())
        return;
    boost::make_shared<fileversioncopycount::FileVersionCopyCountManager>(*this)->updateCopyCount(identity_);
}

boost::shared_ptr<Task> FileVersionCopyCountMaintenanceTaskCreator::createTask(const VRIdentifier& identity) {
    return boost::make_shared<FileVersionCopyCountMaintenanceTask>(poolTaskName(getName(), identity), identity);
}

} // namespace zarv::backup::tasks
