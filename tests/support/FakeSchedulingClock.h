#pragma once

// A scheduling clock for tests: the time is set by the test, scheduled timer
// tasks are only recorded (the test runs one by calling run()), and pauses
// are recorded instead of slept. Installed for the process while it lives.
// Calendar tasks go through the seam's own armings: the record holds the task
// and its arming; running the arming runs the seam's due-time check.

#include "utils/SchedulingClock.h"

#include <Poco/DateTime.h>
#include <Poco/Timestamp.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarv::test {

class FakeSchedulingClock : public SchedulingClock {
public:
    struct Scheduled {
        Poco::Util::TimerTask::Ptr task;
        Poco::Timestamp time;
        long period = 0; // 0: once
        Poco::AutoPtr<CalendarArming> arming; // calendar tasks only
    };

    Poco::Timestamp now() const override;
    bool hasTimer() const override;
    bool schedule(Poco::Util::TimerTask::Ptr task, const Poco::Timestamp& time) override;
    bool scheduleAtFixedRate(Poco::Util::TimerTask::Ptr task, const Poco::Timestamp& first, long periodMs) override;
    void pause(long milliseconds) override;

    void setNow(const Poco::Timestamp& now);
    // A local wall-clock time in the process's time zone.
    void setLocalNow(int year, int month, int day, int hour, int minute, int second = 0);
    void advance(long seconds);
    // The wall clock set to `now`, then the clock-changed signal, as after a
    // step of the clock; sleepUntil is the same for a resume at `now`.
    void stepWallClock(const Poco::Timestamp& now);
    void sleepUntil(const Poco::Timestamp& now);
    void setTimerPresent(bool present);

    std::vector<Scheduled> scheduled() const;
    // The tasks scheduled and not cancelled (nor, for calendar tasks, armed anew).
    std::vector<Scheduled> live();
    std::vector<long> pauses() const;
    void clearRecords();

protected:
    bool armTimer(Poco::AutoPtr<CalendarArming> arming, const Poco::Timestamp& time) override;
    void watchWallClock() override {}

private:
    mutable std::mutex mutex_;
    Poco::Timestamp now_;
    bool timerPresent_ = true;
    std::vector<Scheduled> scheduled_;
    std::vector<long> pauses_;
};

// Installs a fresh fake clock for its lifetime.
class InstalledFakeClock {
public:
    InstalledFakeClock();
    ~InstalledFakeClock();
    InstalledFakeClock(const InstalledFakeClock&) = delete;
    InstalledFakeClock& operator=(const InstalledFakeClock&) = delete;

    FakeSchedulingClock* operator->() const { return clock_.get(); }
    FakeSchedulingClock& operator*() const { return *clock_; }

private:
    std::shared_ptr<FakeSchedulingClock> clock_;
};

// Sets TZ for this process (and tzset) for its lifetime.
class ProcessTimeZone {
public:
    explicit ProcessTimeZone(const char* zone);
    ~ProcessTimeZone();

private:
    std::string previous_;
    bool hadPrevious_ = false;
};

} // namespace zarv::test
