/*
 * A clock whose time moves only when a test sets it and whose timer requests become records
 * instead of running. Requests append to one list and pauses to another, and tests read both back
 * as copies. One mutex guards the time, the lists and the timer flag. The file also installs such
 * a clock and switches the TZ variable, each for the lifetime of an object.
 */
#include "FakeSchedulingClock.h"

#include <Poco/LocalDateTime.h>

#include <cstdlib>
#include <ctime>

namespace zarv::test {

Poco::Timestamp FakeSchedulingClock::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

bool FakeSchedulingClock::hasTimer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timerPresent_;
}

// Period 0 marks a one-time task, and the shared path applies the same check for a missing timer.
bool FakeSchedulingClock::schedule(Poco::Util::TimerTask::Ptr task, const Poco::Timestamp& time) {
    return scheduleAtFixedRate(task, time, 0);
}

bool FakeSchedulingClock::scheduleAtFixedRate(Poco::Util::TimerTask::Ptr task, const Poco::Timestamp& first,
                                              long periodMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!timerPresent_)
        return false;
    scheduled_.push_back({task, first, periodMs});
    return true;
}

// The record keeps the arming beside its target, so live() can later tell whether that arming
// still waits.
bool FakeSchedulingClock::armTimer(Poco::AutoPtr<CalendarArming> arming, const Poco::Timestamp& time) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!timerPresent_)
        return false;
    scheduled_.push_back({arming->target(), time, arming->periodMs(), arming});
    return true;
}

// The time is set first, so whatever the signal runs already reads the new now(). mutex_ is free
// again by then, and such code may call back into this clock.
void FakeSchedulingClock::stepWallClock(const Poco::Timestamp& now) {
    setNow(now);
    wallClockChanged();
}

void FakeSchedulingClock::sleepUntil(const Poco::Timestamp& now) {
    stepWallClock(now);
}

void FakeSchedulingClock::pause(long milliseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    pauses_.push_back(milliseconds);
}

void FakeSchedulingClock::setNow(const Poco::Timestamp& now) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = now;
}

void FakeSchedulingClock::setLocalNow(int year, int month, int day, int hour, int minute, int second) {
    setNow(instantOf(Poco::LocalDateTime(year, month, day, hour, minute, second)));
}

// Moves the time without a clock-changed signal and runs no task; advance(90) adds 90,000,000
// microseconds.
void FakeSchedulingClock::advance(long seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += Poco::Timestamp::TimeDiff(seconds) * Poco::Timestamp::resolution();
}

void FakeSchedulingClock::setTimerPresent(bool present) {
    std::lock_guard<std::mutex> lock(mutex_);
    timerPresent_ = present;
}

std::vector<FakeSchedulingClock::Scheduled> FakeSchedulingClock::scheduled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scheduled_;
}

std::vector<FakeSchedulingClock::Scheduled> FakeSchedulingClock::live() {
    std::vector<Scheduled> result;
    // Walks a copy, so mutex_ is not held during the calls on tasks and armings.
    for (const Scheduled& entry : scheduled()) {
        if (!entry.task->isCancelled() && !(entry.arming && !isWaiting(entry.arming.get())))
            result.push_back(entry);
    }
    return result;
}

std::vector<long> FakeSchedulingClock::pauses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_;
}

void FakeSchedulingClock::clearRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    scheduled_.clear();
    pauses_.clear();
}

InstalledFakeClock::InstalledFakeClock() : clock_(std::make_shared<FakeSchedulingClock>()) {
    SchedulingClock::install(clock_);
}

InstalledFakeClock::~InstalledFakeClock() {
    SchedulingClock::install(nullptr);
}

ProcessTimeZone::ProcessTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
        // Copied because the setenv below may invalidate the pointer from getenv. The flag tells a
        // TZ that was set but empty from one that was not set.
        previous_ = old;
        hadPrevious_ = true;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
}

ProcessTimeZone::~ProcessTimeZone() {
    if (hadPrevious_)
        ::setenv("TZ", previous_.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

} // namespace zarv::test
