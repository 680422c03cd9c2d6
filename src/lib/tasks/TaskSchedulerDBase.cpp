/*
 * Keeps the time a task was last queued in the database of the identity it belongs to. Calls open
 * their own session and lend it by pointer to a short-lived store object, so the session has to
 * outlive that object. Writes return nothing: a missing database or a failed write shows up in the
 * log alone, and the caller carries on.
 */
#include "tasks/TaskSchedulerDBase.h"

#include "datastore/BackupDatabaseState.h"
#include "datastore/TaskScheduleItemStore.h"
#include "utils/Logging.h"

#include <Poco/Data/Session.h>

namespace zarv::backup::tasks {

namespace {

data::TaskScheduleItem runRecord(const TaskSchedulerActiveQueueItem& item) {
    data::TaskScheduleItem record;
    record.name = item.taskName;
    record.lastRunDateTime = item.lastRun;
    return record;
}

// The counter is raised even when nothing is logged. With a limit of 10, the tenth failure still
// gives 10 <= 10 and is logged, the eleventh is not. The counters belong to the shared instance,
// so failures of different identities add up.
void countFailure(std::atomic<int>& counter, int limit, const std::string& line) {
    if (++counter <= limit)
        logTrace(line);
}

} // namespace

TaskSchedulerDBase& TaskSchedulerDBase::instance() {
    static TaskSchedulerDBase store;
    return store;
}

// False covers both an unreachable database and a missing row. In either case item.lastRun keeps
// what it held before the call.
bool TaskSchedulerDBase::getRecord(TaskSchedulerActiveQueueItem& item, const VRIdentifier& identity) {
    std::optional<Poco::Data::Session> session = data::backupSessionIfAny(identity);
    if (!session) {
        logTrace("TaskSchedulerDBase::getRecord: backup database connection failed!");
        return false;
    }
    data::TaskScheduleItem record;
    record.name = item.taskName;
    if (!data::TaskScheduleItemStore(&*session).getRecord(record))
        return false;
    item.lastRun = record.lastRunDateTime;
    return true;
}

void TaskSchedulerDBase::updateRecord(boost::shared_ptr<TaskSchedulerActiveQueueItem> item,
                                      const VRIdentifier& identity) {
    std::optional<Poco::Data::Session> session = data::backupSessionIfAny(identity);
    if (!session) {
        logTrace("TaskSchedulerDBase::updateRecord: backup database connection failed!");
        return;
    }
    const data::TaskScheduleItem record = runRecord(*item);
    data::TaskScheduleItemStore store(&*session);
    // The lookup decides between update and insert, so callers need not know whether the task has
    // run before.
    if (store.recordExists(record)) {
        if (!store.updateRecord(record))
            countFailure(updateFailures_, kLoggedFailures,
                         "TaskSchedulerDBase::updateRecord: updateRecord failed! task name:[" + record.name + "]");
    } else if (!store.addRecord(record)) {
        countFailure(addInUpdateFailures_, kLoggedFailures,
                     "TaskSchedulerDBase::updateRecord: addRecord failed! task name:[" + record.name + "]");
    }
}

// Inserts without looking for an existing row first, unlike updateRecord.
void TaskSchedulerDBase::addRecord(boost::shared_ptr<TaskSchedulerActiveQueueItem> item,
                                   const VRIdentifier& identity) {
    std::optional<Poco::Data::Session> session = data::backupSessionIfAny(identity);
    if (!session) {
        logTrace("TaskSchedulerDBase::addRecord: backup database connection failed!");
        return;
    }
    const data::TaskScheduleItem record = runRecord(*item);
    if (!data::TaskScheduleItemStore(&*session).addRecord(record))
        countFailure(addFailures_, kLoggedFailures,
                     "TaskSchedulerDBase::addRecord: addRecord failed! task name:[" + record.name + "]");
}

} // namespace zarv::backup::tasks
