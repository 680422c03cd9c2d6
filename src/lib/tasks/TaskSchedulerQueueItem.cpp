/*
 * Builds and copies the scheduling records. Copy construction, assignment and the making of an
 * active record from a template end in copyFrom, so a field added to the class has to be added
 * there or copies will lose it.
 */
#include "tasks/TaskSchedulerQueueItem.h"

#include "utils/SchedulingClock.h"

namespace zarv {

namespace {

// Stands for "no run yet", as Poco::DateTime has no empty state. It is set up during static
// initialisation, so templates should not be built by static objects of other source files.
const Poco::DateTime kNeverRun(1985, 1, 1);

Poco::DateTime currentTime() {
    return Poco::DateTime(schedulingClock()->now());
}

} // namespace

// Relies on lastRun being declared before firstRunTime; one clock reading then serves both.
TaskSchedulerTemplateQueueItem::TaskSchedulerTemplateQueueItem()
    : lastRun(currentTime()), firstRunTime(lastRun) {}

// The first-run time set here is provisional: addTemplateTaskScheduleItem replaces it with one
// that includes the delay.
TaskSchedulerTemplateQueueItem::TaskSchedulerTemplateQueueItem(const std::string& configName,
                                                               const std::string& taskName, int frequency,
                                                               int firstrundelay, int starttod, int runwindow,
                                                               bool runnow, int maxitemsperrun, int loopIterationDelay)
    : enabled(true), configName(configName), taskName(taskName), frequency(frequency), firstrundelay(firstrundelay),
      queuedOnce(false), starttod(starttod), runwindow(runwindow), lastRun(kNeverRun), firstRunTime(currentTime()),
      runnow(runnow), maxitemsperrun(maxitemsperrun), loopIterationDelay(loopIterationDelay) {}

TaskSchedulerTemplateQueueItem::TaskSchedulerTemplateQueueItem(const TaskSchedulerTemplateQueueItem& other) {
    copyFrom(other);
}

TaskSchedulerTemplateQueueItem& TaskSchedulerTemplateQueueItem::operator=(const TaskSchedulerTemplateQueueItem& other) {
    // Without this test, assigning an item to itself would switch enabled off.
    if (this != &other)
        copyFrom(other);
    return *this;
}

TaskSchedulerTemplateQueueItem::~TaskSchedulerTemplateQueueItem() = default;

void TaskSchedulerTemplateQueueItem::copyFrom(const TaskSchedulerTemplateQueueItem& other) {
    enabled = false;
    configName = other.configName;
    taskName = other.taskName;
    frequency = other.frequency;
    firstrundelay = other.firstrundelay;
    queuedOnce = other.queuedOnce;
    starttod = other.starttod;
    runwindow = other.runwindow;
    lastRun = other.lastRun;
    firstRunTime = other.firstRunTime;
    runnow = other.runnow;
    maxitemsperrun = other.maxitemsperrun;
    loopIterationDelay = other.loopIterationDelay;
}

TaskSchedulerActiveQueueItem::TaskSchedulerActiveQueueItem() = default;

// Leaves templateTaskName empty and taskName as the template's own, for the caller to fill in.
TaskSchedulerActiveQueueItem::TaskSchedulerActiveQueueItem(const TaskSchedulerTemplateQueueItem& templateItem)
    : TaskSchedulerTemplateQueueItem(templateItem) {}

} // namespace zarv
