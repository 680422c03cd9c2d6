#pragma once

#include "tasks/TaskSchedulerQueueItem.h"
#include "utils/Identifiers.h"

#include <boost/shared_ptr.hpp>

#include <atomic>

namespace zarv::backup::tasks {

// Reads and writes the run records: when each maintenance task of an
// identity was last queued, kept in that identity's backup database under
// the active record's task name. Only the first ten failures of each kind
// are logged.
class TaskSchedulerDBase {
public:
    static TaskSchedulerDBase& instance();

    // Copies the record's last run into item.lastRun; false without one.
    bool getRecord(TaskSchedulerActiveQueueItem& item, const VRIdentifier& identity);
    // Writes item.lastRun, adding the row when it is new.
    void updateRecord(boost::shared_ptr<TaskSchedulerActiveQueueItem> item, const VRIdentifier& identity);
    void addRecord(boost::shared_ptr<TaskSchedulerActiveQueueItem> item, const VRIdentifier& identity);

private:
    static constexpr int kLoggedFailures = 10;

    std::atomic<int> updateFailures_{0};
    std::atomic<int> addInUpdateFailures_{0};
    std::atomic<int> addFailures_{0};
};

} // namespace zarv::backup::tasks
