/*
 * Tests the scheduler's templates, the overrides read from user registry strings, and the
 * operations on the active list. A template item is given to the queue together with a creator; an
 * active item is built from a template, and the queue keeps its own copy of it. Override keys
 * consist of the item's config name, a hyphen and the field name. The fake clock stands at 9:30 on
 * 10 June 2026, from which the expected run times are counted.
 */
#include "FakeSchedulingClock.h"
#include "TraceCapture.h"
#include "XdgEnvironment.h"

#include "tasks/MaintenanceStartup.h"
#include "tasks/TaskSchedulerConfiguration.h"
#include "tasks/TaskSchedulerQueue.h"
#include "tasks/VersionPolicyMaintenanceTask.h"
#include "utils/RegistrySettings.h"

#include <Poco/Timespan.h>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

namespace zarv::test {
namespace {

using backup::tasks::TaskSchedulerQueue;
namespace Configuration = backup::tasks::TaskSchedulerConfiguration;

class TaskSchedulerTemplates : public ::testing::Test {
protected:
    // Runs after the members are built, so the time is fixed before a test creates its first item.
    TaskSchedulerTemplates() { clock->setNow(Poco::DateTime(2026, 6, 10, 9, 30).timestamp()); }

    // Returns the same object the queue was given, so a test can see what overrides did to it.
    // Overrides must be set before the call. The 3 is the delay of the first run in minutes.
    boost::shared_ptr<TaskSchedulerTemplateQueueItem> registerVersionPolicyTemplate(TaskSchedulerQueue& queue) {
        auto item = boost::make_shared<TaskSchedulerTemplateQueueItem>("vpmainttask", "VersionPolicyMaintenance", 0, 3,
                                                                      0, 0, false, 0, 0);
        EXPECT_TRUE(queue.addTemplateTaskScheduleItem(
            item, boost::make_shared<backup::tasks::VersionPolicyMaintenanceTaskCreator>("VersionPolicyMaintenance")));
        return item;
    }

    XdgEnvironment folders;
    InstalledFakeClock clock;
    TraceCapture trace;
};

// Goes through the shared queue that the start-up function registers with, while the other tests
// use queues of their own. Expecting a single template relies on no other registration in the same
// process.
TEST_F(TaskSchedulerTemplates, VersionPolicyTemplateHoldsItsTableValues) {
    backup::tasks::registerVersionPolicyMaintenanceTask();
    TaskSchedulerQueue::TemplateList templates;
    TaskSchedulerQueue::instance().copyTemplateList(templates);
    ASSERT_EQ(1u, templates.size());
    // The reference stays good because the copied list is still in scope.
    const TaskSchedulerTemplateQueueItem& t = *templates.front()->item;
    EXPECT_TRUE(t.enabled);
    EXPECT_EQ("vpmainttask", t.configName);
    EXPECT_EQ("VersionPolicyMaintenance", t.taskName);
    EXPECT_EQ("VersionPolicyMaintenance", templates.front()->creator->getName());
    EXPECT_EQ(0, t.frequency);
    EXPECT_EQ(3, t.firstrundelay);
    EXPECT_EQ(0, t.starttod);
    EXPECT_EQ(0, t.runwindow);
    EXPECT_FALSE(t.runnow);
    EXPECT_FALSE(t.queuedOnce);
    EXPECT_EQ(0, t.maxitemsperrun);
    EXPECT_EQ(0, t.loopIterationDelay);
    // The year 1985 stands for an item that has not run yet.
    EXPECT_EQ(Poco::DateTime(1985, 1, 1), t.lastRun);
    // 9:30 plus the delay of 3 minutes.
    EXPECT_EQ(Poco::DateTime(2026, 6, 10, 9, 33), t.firstRunTime);

    // Active records copy everything but the enabled mark.
    const TaskSchedulerActiveQueueItem active(t);
    EXPECT_FALSE(active.enabled);
    EXPECT_EQ(t.firstRunTime, active.firstRunTime);
    EXPECT_EQ("vpmainttask", active.configName);
}

// Overrides are looked up by the config name, vpmainttask, not by the task name. The delay of 10
// minutes replaces the 3, so the first run moves from 9:33 to 9:40. Fields without an override
// keep the values from the constructor.
TEST_F(TaskSchedulerTemplates, OverridesAreReadAndLogged) {
    ASSERT_TRUE(setUserRegistryString("vpmainttask-frequency", "120"));
    ASSERT_TRUE(setUserRegistryString("vpmainttask-firstrundelay", "10"));
    ASSERT_TRUE(setUserRegistryString("vpmainttask-maxitemsperrun", "7"));
    TaskSchedulerQueue queue;
    const auto item = registerVersionPolicyTemplate(queue);
    EXPECT_EQ(120, item->frequency);
    EXPECT_TRUE(trace.hasLine("vpmainttask-frequency: override: old value:[0], new value:[120]"));
    EXPECT_EQ(Poco::DateTime(2026, 6, 10, 9, 40), item->firstRunTime);
    EXPECT_TRUE(trace.hasLine("vpmainttask-maxitemsperrun: override: old value:[0], new value:[7]"));
    EXPECT_EQ(0, item->starttod);
    EXPECT_EQ(0, item->runwindow);
    EXPECT_FALSE(item->runnow);
}

// A text has to be a number as a whole, with an optional sign. Blanks on either side, trailing
// letters, an empty text and a number beyond the int range are refused, while the lowest int is
// accepted. A refused text is logged and leaves the caller's variable as it was.
TEST_F(TaskSchedulerTemplates, OverrideTextsParseStrictly) {
    struct Case {
        const char* text;
        int expected; // the value kept on failure is 3
        bool logged;  // the exception line
    };
    const Case integers[] = {
        {"+5", 5, false}, {"-5", -5, false}, {" 5", 3, true}, {"5 ", 3, true},
        {"5x", 3, true},  {"", 3, true},     {"99999999999", 3, true}, {"-2147483648", -2147483648, false},
    };
    for (const Case& c : integers) {
        SCOPED_TRACE(c.text);
        trace.attach();
        ASSERT_TRUE(setUserRegistryString("t-starttod", c.text));
        // The start value differs from the results of all good texts, so an override that was not
        // applied would show.
        int value = 3;
        Configuration::getValue("t", "starttod", value);
        EXPECT_EQ(c.expected, value);
        // Checks both ways: the line must appear on a failure and be absent on a success.
        EXPECT_EQ(c.logged, trace.hasLine(std::string("TaskSchedulerConfiguration::getValue(int): Exception! "
                                                      "configKey:[t-starttod], strValue:[") + c.text + "]"));
    }

    struct Flag {
        const char* text;
        bool expected;
        bool logged;
    };
    const Flag flags[] = {{"1", true, false},  {"+1", true, false}, {"0", false, false},
                          {"+0", false, false}, {"-0", false, false}, {"yes", true, true}};
    for (const Flag& f : flags) {
        SCOPED_TRACE(f.text);
        trace.attach();
        ASSERT_TRUE(setUserRegistryString("t-runnow", f.text));
        bool value = !f.expected || f.logged; // a failure keeps the value, so start from the opposite
        const bool before = value;
        Configuration::getValue("t", "runnow", value);
        // For "0" the start is true and the result must be false. For "yes" the start is true as
        // well and has to survive the failed parse.
        EXPECT_EQ(f.logged ? before : f.expected, value);
        EXPECT_EQ(f.logged, trace.hasLine(std::string("TaskSchedulerConfiguration::getValue(bool): Exception! "
                                                      "configKey:[t-runnow], strValue:[") + f.text + "]"));
    }
}

// Entries of the active list are found by task name. The queue copies what it is given, so changes
// made through the queue are visible in its own entry and not in the caller's item.
TEST_F(TaskSchedulerTemplates, ActiveListOperations) {
    TaskSchedulerQueue queue;
    const auto templateItem = registerVersionPolicyTemplate(queue);
    TaskSchedulerActiveQueueItem active(*templateItem);
    // An active item gets a name of its own, different from the template's.
    active.taskName = "VersionPolicyMaintenance-a-b";
    EXPECT_TRUE(queue.addActiveTaskScheduleItem(active, nullptr));
    ASSERT_EQ(1u, queue.getActiveList()->size());
    EXPECT_NE(&active, queue.getActiveList()->front()->item.get()); // a copy

    // An unknown name changes nothing and still answers true.
    auto unknown = boost::make_shared<TaskSchedulerActiveQueueItem>(active);
    unknown->taskName = "nobody";
    // Moved before the call with the unknown name, so that a wrongly updated lastRun would already
    // differ from the 1985 date.
    clock->advance(60);
    EXPECT_TRUE(queue.flagAsQueued(unknown));
    // Refers to the queue's own entry, so the checks after the next call see its new state without
    // another lookup.
    const auto& stored = *queue.getActiveList()->front()->item;
    EXPECT_FALSE(stored.queuedOnce);
    EXPECT_EQ(Poco::DateTime(1985, 1, 1), stored.lastRun);

    // A separate object with the same task name is enough to find the entry. Flagging also sets
    // lastRun to the clock's time, 9:30 plus the 60 seconds.
    EXPECT_TRUE(queue.flagAsQueued(boost::make_shared<TaskSchedulerActiveQueueItem>(active)));
    EXPECT_TRUE(stored.queuedOnce);
    EXPECT_EQ(Poco::DateTime(2026, 6, 10, 9, 31), stored.lastRun);

    queue.logTemplateItemPtrList();
    EXPECT_TRUE(trace.hasLine("Task Scheduler Template Task List, num items:[1]:"));
    EXPECT_TRUE(trace.hasLine("    [0] Task name::[vpmainttask]"));
    // Counted before the active list is logged, so the two lines of dashes belong to the template
    // list.
    EXPECT_EQ(2u, trace.count(std::string(67, '-')));
    queue.logActiveItemPtrList();
    EXPECT_TRUE(trace.hasLine("Task Scheduler Active Task List, num items:[1]:"));

    // The entry goes away with this call, so the reference taken above must not be used any more.
    EXPECT_TRUE(queue.removeActiveTaskScheduleItem("VersionPolicyMaintenance-a-b"));
    EXPECT_TRUE(queue.getActiveList()->empty());
    // Templates are removed by task name, not by the config name that the log shows.
    EXPECT_TRUE(queue.removeTemplateTaskScheduleItem("VersionPolicyMaintenance"));
    EXPECT_TRUE(queue.getTemplateList()->empty());
}

} // namespace
} // namespace zarv::test
