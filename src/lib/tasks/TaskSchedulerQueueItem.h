#pragma once

#include "utils/Identifiers.h"

#include <Poco/DateTime.h>

#include <string>

namespace zarv {

// One maintenance template: how often its task runs (a frequency within a
// daily run window, a delay after start-up, a run-at-once flag). Copies take
// every field but `enabled`, which only the registering constructor sets.
class TaskSchedulerTemplateQueueItem {
public:
    // enabled false, empty names, both times the current time.
    TaskSchedulerTemplateQueueItem();
    TaskSchedulerTemplateQueueItem(const std::string& configName, const std::string& taskName, int frequency,
                                   int firstrundelay, int starttod, int runwindow, bool runnow, int maxitemsperrun,
                                   int loopIterationDelay);
    TaskSchedulerTemplateQueueItem(const TaskSchedulerTemplateQueueItem& other);
    TaskSchedulerTemplateQueueItem& operator=(const TaskSchedulerTemplateQueueItem& other);
    virtual ~TaskSchedulerTemplateQueueItem();

    bool enabled = false;
    std::string configName;  // prefix of the registry overrides, e.g. "vpmainttask"
    std::string taskName;    // template: display name; active record: the run record's name
    int frequency = 0;       // minutes per period of the window; 0: the whole window
    int firstrundelay = 0;   // minutes after registration before the first run
    bool queuedOnce = false;
    int starttod = 0;        // window start, minutes after local midnight
    int runwindow = 0;       // window length in minutes; 0 stands for 1439
    Poco::DateTime lastRun;  // UTC
    Poco::DateTime firstRunTime; // UTC
    bool runnow = false;
    int maxitemsperrun = 0;
    int loopIterationDelay = 0;

private:
    void copyFrom(const TaskSchedulerTemplateQueueItem& other);
};

// The scheduling state of one template for one identity.
class TaskSchedulerActiveQueueItem : public TaskSchedulerTemplateQueueItem {
public:
    TaskSchedulerActiveQueueItem();
    // A copy of the template's fields (enabled aside), the ids still null.
    explicit TaskSchedulerActiveQueueItem(const TaskSchedulerTemplateQueueItem& templateItem);

    std::string templateTaskName;
    VaultRingID vaultringID;
    UserID userID;
};

} // namespace zarv
