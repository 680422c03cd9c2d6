#include "tasks/BackupTask.h"

#include "tasks/BackupJobControl.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>

#include <exception>

namespace zarv::scheduler {

BackupTask::BackupTask(const VRIdentifier& identity, const std::string& planGUID, CompletionCallback completion)
    : identity_(identity), planGUID_(planGUID), completion_(std::move(completion)) {}

BackupTask::~BackupTask() = default;

void BackupTask::run() {
    armed_.store(false);
    // A failed start must not end the schedule: the completion still arms the
    // next run of a time-of-day plan.
    try {
        backupJobControl()->startJob(identity_, planGUID_);
    } catch (const Poco::Exception& e) {
        logException(e);
    } catch (const std::exception& e) {
        logTrace(std::string("BackupTask::run: exception starting the backup job - ") + e.what());
    }
    if (completion_)
        completion_(identity_, planGUID_);
}

} // namespace zarv::scheduler
