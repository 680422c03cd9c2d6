#include "utils/SchedulingClock.h"
#include "utils/SharedTimer.h"

#include <Poco/Event.h>
#include <Poco/Util/Timer.h>
#include <Poco/Util/TimerTaskAdapter.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include <unistd.h>

namespace zarv {
namespace {

// Runs a function once on the timer thread.
class FunctionTask : public Poco::Util::TimerTask {
public:
    explicit FunctionTask(std::function<void()> body) : body_(std::move(body)) {}
    void run() override { body_(); }

private:
    std::function<void()> body_;
};

bool runsOnce(Poco::Util::Timer& timer) {
    Poco::Event ran;
    timer.schedule(new FunctionTask([&ran] { ran.set(); }), Poco::Timestamp());
    return ran.tryWait(10000);
}

TEST(SharedTimer, CalendarTasksRunOnceAtTheirWallClockTimeAndNeverWhenCancelled) {
    std::atomic<int> runs{0};
    std::atomic<int> cancelledRuns{0};
    Poco::Event ran;
    Poco::Util::TimerTask::Ptr cancelled = new FunctionTask([&] { ++cancelledRuns; });
    const Poco::Timestamp due = Poco::Timestamp() + 100000;
    ASSERT_TRUE(schedulingClock()->scheduleOnWallClock(new FunctionTask([&] {
        ++runs;
        ran.set();
    }), due));
    ASSERT_TRUE(schedulingClock()->scheduleOnWallClock(cancelled, due));
    cancelled->cancel();
    ASSERT_TRUE(ran.tryWait(10000));
    EXPECT_GE(Poco::Timestamp(), due);
    EXPECT_TRUE(runsOnce(*getTimer())); // anything due with them has run
    EXPECT_EQ(1, runs.load());
    EXPECT_EQ(0, cancelledRuns.load());
}

// The timer is process-wide state that never comes back after shutdownTimer,
// so everything that shuts it down runs in a child process of its own.
class SharedTimerShutdown : public ::testing::Test {
protected:
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(SharedTimer, ConcurrentFirstCallersGetTheSameTimer) {
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<boost::shared_ptr<Poco::Util::Timer>> timers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            timers[i] = getTimer();
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    ASSERT_TRUE(timers[0]);
    for (const auto& timer : timers)
        EXPECT_EQ(timers[0], timer);
    EXPECT_EQ(timers[0], getTimer());
    EXPECT_TRUE(runsOnce(*timers[0]));
}

TEST_F(SharedTimerShutdown, NoTimerAfterShutdownEvenWhenNeverCreated) {
    EXPECT_EXIT(
        {
            shutdownTimer();
            std::exit(getTimer() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SharedTimerShutdown, NoTimerAfterShutdownOfACreatedTimer) {
    EXPECT_EXIT(
        {
            const bool hadTimer = static_cast<bool>(getTimer());
            shutdownTimer();
            std::exit(hadTimer && !getTimer() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SharedTimerShutdown, AHeldCopyKeepsWorkingUntilReleased) {
    EXPECT_EXIT(
        {
            boost::shared_ptr<Poco::Util::Timer> copy = getTimer();
            shutdownTimer();
            std::exit(copy && !getTimer() && runsOnce(*copy) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A task still running while the timer is retired may itself ask for the
// timer; retiring must not wait for it while holding the lock.
TEST_F(SharedTimerShutdown, RunningTaskThatAsksForTheTimerDoesNotBlockShutdown) {
    EXPECT_EXIT(
        {
            alarm(30); // a deadlock ends the child instead of hanging
            Poco::Event started;
            std::atomic<bool> sawEmptyHandle{false};
            getTimer()->schedule(new FunctionTask([&] {
                                     started.set();
                                     for (int i = 0; i < 1000 && !sawEmptyHandle; ++i) {
                                         if (!getTimer())
                                             sawEmptyHandle = true;
                                         else
                                             std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                     }
                                 }),
                                 Poco::Timestamp());
            if (!started.tryWait(10000))
                std::exit(2);
            shutdownTimer();
            std::exit(sawEmptyHandle ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SharedTimerShutdown, TasksNotYetDueAreDropped) {
    EXPECT_EXIT(
        {
            std::atomic<bool> ran{false};
            getTimer()->schedule(new FunctionTask([&ran] { ran = true; }), 60000, 60000);
            shutdownTimer();
            std::exit(ran ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace zarv
