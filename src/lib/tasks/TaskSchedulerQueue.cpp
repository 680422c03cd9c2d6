/*
 * Holds the maintenance templates and the per-identity active records in two lists guarded by one
 * mutex. Templates are stored by shared pointer after their overrides are applied, active records
 * as copies, so later changes to an active record have to find the stored entry by its task name.
 * Adding, flagging, removing and logging turn a Poco exception into log lines; other exceptions
 * pass through, with the lock released on the way out.
 */
#include "tasks/TaskSchedulerQueue.h"

#include "tasks/TaskSchedulerConfiguration.h"
#include "utils/Logging.h"
#include "utils/SchedulingClock.h"

#include <Poco/Exception.h>
#include <Poco/Timespan.h>

#include <boost/make_shared.hpp>

#include <cstdio>
#include <string>

namespace zarv::backup::tasks {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

const std::string kDashes(67, '-');

void logExceptionText(const char* operation, const Poco::Exception& e) {
    logTrace(std::string(operation) + ":      Exception text:[" + e.message() + "]");
}

std::string addressText(const void* address) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
}

} // namespace

// Built on the first call; the language makes that first construction thread-safe.
TaskSchedulerQueue& TaskSchedulerQueue::instance() {
    static TaskSchedulerQueue queue;
    return queue;
}

// The list shares the caller's object, so the overrides and first-run time written here are
// visible through the caller's pointer too.
bool TaskSchedulerQueue::addTemplateTaskScheduleItem(boost::shared_ptr<TaskSchedulerTemplateQueueItem> templateItem,
                                                     boost::shared_ptr<TaskSchedulerBackupTaskCreator> creator) {
    Lock lock(mutex);
    try {
        TaskSchedulerTemplateQueueItem& t = *templateItem;
        // Must come before the first-run time is computed, since the delay itself can be
        // overridden: with a built-in 3 and an override of "10", the first run falls ten minutes
        // from now. The third Timespan argument is minutes.
        TaskSchedulerConfiguration::getValues(t.configName, t.starttod, t.frequency, t.firstrundelay, t.runwindow,
                                              t.runnow, t.maxitemsperrun, t.loopIterationDelay);
        t.firstRunTime = Poco::DateTime(schedulingClock()->now()) + Poco::Timespan(0, 0, t.firstrundelay, 0, 0);
        templateList.push_back(boost::make_shared<TemplateItem>(templateItem, creator));
        return true;
    } catch (const Poco::Exception& e) {
        logTrace("TaskSchedulerQueue::addTemplateTaskScheduleItem: Insert failed - exception occurred! Task name:[" +
                 templateItem->taskName + "]");
        logExceptionText("TaskSchedulerQueue::addTemplateTaskScheduleItem", e);
        return false;
    }
}

bool TaskSchedulerQueue::addActiveTaskScheduleItem(const TaskSchedulerActiveQueueItem& item,
                                                   boost::shared_ptr<TaskSchedulerBackupTaskCreator> creator) {
    Lock lock(mutex);
    try {
        // The stored record is a new object. Changing the caller's item afterwards has no effect
        // on the list.
        activeList.push_back(
            boost::make_shared<ActiveItem>(boost::make_shared<TaskSchedulerActiveQueueItem>(item), creator));
        return true;
    } catch (const Poco::Exception& e) {
        logTrace("TaskSchedulerQueue::addActiveTaskScheduleItem: Insert failed - exception occurred! Task name:[" +
                 item.taskName + "]");
        logExceptionText("TaskSchedulerQueue::addActiveTaskScheduleItem", e);
        return false;
    }
}

// Matches by name because the record passed in may be a separate copy of the stored one. The
// stored entry changes, not the argument, unless they are the same object. The run record in the
// database is not touched here.
bool TaskSchedulerQueue::flagAsQueued(boost::shared_ptr<TaskSchedulerActiveQueueItem> item) {
    Lock lock(mutex);
    try {
        for (const auto& entry : activeList) {
            if (entry->item->taskName == item->taskName) {
                // Clearing the flag uses up a run-at-once request, so it does not stay set on the
                // entry after the task was queued.
                entry->item->runnow = false;
                entry->item->queuedOnce = true;
                entry->item->lastRun = Poco::DateTime(schedulingClock()->now());
                break;
            }
        }
    } catch (const Poco::Exception& e) {
        logTrace("TaskSchedulerQueue::flagAsQueued: Exception occurred!");
        logExceptionText("TaskSchedulerQueue::flagAsQueued", e);
    }
    // Also reached after a caught exception, so the result does not tell whether an entry was
    // changed.
    return true;
}

// Returns true whether or not the name was found. The loop has to stop right after the erase,
// because the iterator it would advance is no longer valid; a second entry of the same name stays.
template <class List>
bool TaskSchedulerQueue::removeFirst(List& list, const std::string& taskName) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)->item->taskName == taskName) {
            list.erase(it);
            break;
        }
    }
    return true;
}

bool TaskSchedulerQueue::removeTemplateTaskScheduleItem(const std::string& taskName) {
    Lock lock(mutex);
    try {
        return removeFirst(templateList, taskName);
    } catch (const Poco::Exception& e) {
        logTrace("TaskSchedulerQueue::removeTemplateTaskScheduleItem: Remove failed - exception occurred! Task name:[" +
                 taskName + "]");
        logExceptionText("TaskSchedulerQueue::removeTemplateTaskScheduleItem", e);
        return false;
    }
}

// Destroys the list node, so a walk standing on that entry must not go on from it. The record
// itself lives on while someone else holds its shared pointer.
bool TaskSchedulerQueue::removeActiveTaskScheduleItem(const std::string& taskName) {
    Lock lock(mutex);
    try {
        return removeFirst(activeList, taskName);
    } catch (const Poco::Exception& e) {
        logTrace("TaskSchedulerQueue::removeActiveTaskScheduleItem: Remove failed - exception occurred! Task name:[" +
                 taskName + "]");
        logExceptionText("TaskSchedulerQueue::removeActiveTaskScheduleItem", e);
        return false;
    }
}

// Replaces whatever out held. The copy has its own nodes but shares the entries: it can be walked
// without the lock while the list changes, yet a field changed through one list is seen through
// the other.
void TaskSchedulerQueue::copyTemplateList(TemplateList& out) {
    Lock lock(mutex);
    out = templateList;
}

// The lock is gone once the pointer is returned, so it does not protect the caller's walk over the
// live list. Use copyTemplateList where another thread may add or remove templates.
TaskSchedulerQueue::TemplateList* TaskSchedulerQueue::getTemplateList() {
    Lock lock(mutex);
    return &templateList;
}

TaskSchedulerQueue::ActiveList* TaskSchedulerQueue::getActiveList() {
    Lock lock(mutex);
    return &activeList;
}

void TaskSchedulerQueue::logTemplateItemPtrList() {
    Lock lock(mutex);
    try {
        logTrace(kDashes);
        // The cast matches the %d, as passing a size_t there would be undefined.
        logTracef("Task Scheduler Template Task List, num items:[%d]:", static_cast<int>(templateList.size()));
        int number = 0;
        for (const auto& entry : templateList)
            logTrace("    [" + std::to_string(number++) + "] Task name::[" + entry->item->configName + "]");
        logTrace(kDashes);
    } catch (const Poco::Exception& e) {
        logTrace("TaskSchedulerQueue::logTemplateItemPtrList: Exception occurred!");
        logExceptionText("TaskSchedulerQueue::logTemplateItemPtrList", e);
    }
}

void TaskSchedulerQueue::logActiveItemPtrList() {
    Lock lock(mutex);
    try {
        logTrace(kDashes);
        logTracef("Task Scheduler Active Task List, num items:[%d]:", static_cast<int>(activeList.size()));
        int number = 0;
        // The name printed is configName, which records made from one template share; the address
        // tells them apart.
        for (const auto& entry : activeList)
            logTrace("    [" + std::to_string(number++) + "] [" + addressText(entry->item.get()) + "], Task name::[" +
                     entry->item->configName + "]");
        logTrace(kDashes);
    } catch (const Poco::Exception& e) {
        logTrace("TaskSchedulerQueue::logActiveItemPtrList: Exception occurred!");
        logExceptionText("TaskSchedulerQueue::logActiveItemPtrList", e);
    }
}

} // namespace zarv::backup::tasks
