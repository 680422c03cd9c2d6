#include "agent/LibraryCore.h"
#include "tasks/Task.h"
#include "tasks/TaskQueue.h"
#include "utils/SharedTimer.h"

#include <Poco/Event.h>
#include <Poco/Util/Timer.h>
#include <Poco/Util/TimerTask.h>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace zarv {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now() {
    return Clock::now().time_since_epoch().count();
}

// Stopping the core ends the shared timer and the task queue for the rest of
// the process, so each test runs in a child process of its own.
class LibraryCoreDeathTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LibraryCoreDeathTest, DeletingTheCoreStopsTheSharedTimer) {
    EXPECT_EXIT(
        {
            bool hadTimer = false;
            {
                LibraryCore core("backup", "", {});
                hadTimer = static_cast<bool>(getTimer());
            }
            std::exit(hadTimer && !getTimer() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

class TickTask : public Poco::Util::TimerTask {
public:
    TickTask(std::atomic<std::int64_t>& lastRun, Poco::Event& ran) : lastRun_(lastRun), ran_(ran) {}
    void run() override {
        lastRun_ = now();
        ran_.set();
    }

private:
    std::atomic<std::int64_t>& lastRun_;
    Poco::Event& ran_;
};

class WaitForCancelTask : public Task {
public:
    WaitForCancelTask(Poco::Event& started, std::atomic<std::int64_t>& cancelledAt)
        : Task("waits for cancel", DataCollection), started_(started), cancelledAt_(cancelledAt) {}
    void execute() override {
        started_.set();
        if (waitForCancel(30000))
            cancelledAt_ = now();
    }

private:
    Poco::Event& started_;
    std::atomic<std::int64_t>& cancelledAt_;
};

// A stop while a task runs: the timer is gone before the running task is
// cancelled, and the task has ended when the stop returns.
TEST_F(LibraryCoreDeathTest, TimerStopsBeforeRunningTasksAreCancelledAndJoined) {
    EXPECT_EXIT(
        {
            std::atomic<std::int64_t> lastTick{0};
            std::atomic<std::int64_t> cancelledAt{0};
            Poco::Event ticked;
            Poco::Event started;
            auto task = boost::make_shared<WaitForCancelTask>(started, cancelledAt);
            {
                LibraryCore core("backup", "", {});
                getTimer()->scheduleAtFixedRate(new TickTask(lastTick, ticked), 0, 2);
                TaskQueue::instance().queue(task);
                if (!started.tryWait(10000) || !ticked.tryWait(10000))
                    std::exit(2);
            }
            const bool ordered = cancelledAt != 0 && lastTick < cancelledAt;
            std::exit(ordered && task->waitForDone(0) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace zarv
