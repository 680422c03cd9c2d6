#pragma once

#include "tasks/TaskSchedulerQueue.h"
#include "utils/Identifiers.h"

#include <Poco/DateTime.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Util/TimerTask.h>

#include <boost/shared_ptr.hpp>

#include <mutex>
#include <string>

namespace zarv::backup::tasks {

// The work of one dispatcher check: for each identity builds the template's
// task, decides whether it is due from the identity's active record and run
// record, and queues it.
class TaskSchedulerBackupUtils {
public:
    using TemplatePtr = boost::shared_ptr<TaskSchedulerTemplateQueueItem>;
    using CreatorPtr = boost::shared_ptr<TaskSchedulerBackupTaskCreator>;

    // timerTask: the dispatcher whose check this is (for its cancellation); may be null.
    explicit TaskSchedulerBackupUtils(Poco::Util::TimerTask* timerTask);

    void scheduleTaskForEachVaultring(TemplatePtr templateItem, CreatorPtr creator, bool force);
    void scheduleTaskForAVaultring(const VRIdentifier& identity, TemplatePtr templateItem, CreatorPtr creator,
                                   bool force);
    // Takes runnow and queuedOnce from the identity's active entry, or adds one.
    void syncActiveItem(boost::shared_ptr<TaskSchedulerActiveQueueItem> item, CreatorPtr creator);
    bool isDue(boost::shared_ptr<TaskSchedulerActiveQueueItem> item);
    // Whether lastRun lies in the period of the window that holds now.
    bool ranInCurrentPeriod(const Poco::LocalDateTime& windowStart, int frequency, int windowLength,
                            const Poco::DateTime& lastRun);
    void markQueued(boost::shared_ptr<TaskSchedulerActiveQueueItem> item, const VRIdentifier& identity);
    void logDateTime(const Poco::LocalDateTime& time, const std::string& label);

    static constexpr long kRunNowPauseMilliseconds = 1500;

private:
    bool isCancelled() const;
    boost::shared_ptr<TaskSchedulerActiveQueueItem> findActive(const std::string& taskName);

    Poco::Util::TimerTask* timerTask;
    std::recursive_mutex mutex;
};

} // namespace zarv::backup::tasks
