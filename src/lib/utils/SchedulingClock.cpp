/*
 * Runs timer tasks after an elapsed time or at a wall-clock instant, and turns local wall times
 * into instants. A wall-clock task is wrapped in a CalendarArming, which arm enters in armings_
 * and puts on the shared timer; when the timer fires, it runs the task if due, or else arms a
 * fresh copy. A watch on the same timer detects clock steps and has wallClockChanged replace the
 * waiting armings. armingsMutex_ guards armings_ and is not held while the timer is called.
 */
#include "utils/SchedulingClock.h"

#include "utils/SharedTimer.h"

#include "utils/Logging.h"

#include <Poco/DateTime.h>
#include <Poco/Util/Timer.h>

#include <boost/weak_ptr.hpp>

#include <cerrno>
#include <cstdint>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace zarv {

namespace {

std::mutex clockMutex;
std::shared_ptr<SchedulingClock> installedClock;

constexpr long kWallClockWatchPeriodMs = 60000;

// Reads, every minute on the shared timer, a timer on the wall clock armed
// far ahead that the kernel cancels on any step of the wall clock and on a
// resume from suspend.
class WallClockWatch : public Poco::Util::TimerTask {
public:
    explicit WallClockWatch(SchedulingClock& clock)
        : clock_(clock), fd_(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC)) {
        if (fd_ < 0)
            logTrace("Wall clock watch: timerfd_create failed, errno " + std::to_string(errno));
        armFarAhead();
    }
    ~WallClockWatch() override {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // The non-blocking read fails with EAGAIN while nothing has happened and with ECANCELED after
    // a clock step or a resume; only the latter counts. errno is tested last because it has a
    // meaning only after a failed read.
    void run() override {
        std::uint64_t expirations = 0;
        if (fd_ < 0 || ::read(fd_, &expirations, sizeof expirations) >= 0 || errno != ECANCELED)
            return;
        // Comes before the tasks are armed again, so that a further step during that work shows at
        // the next read.
        armFarAhead();
        clock_.wallClockChanged();
    }

private:
    void armFarAhead() {
        if (fd_ < 0)
            return;
        // The expiry itself has no use, so it only has to lie far off; cancelling on a clock step
        // needs an absolute CLOCK_REALTIME time.
        constexpr std::time_t kTenYears = 10L * 366 * 86400;
        itimerspec when{};
        when.it_value.tv_sec = std::time(nullptr) + kTenYears;
        ::timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr);
    }

    SchedulingClock& clock_;
    int fd_;
};

Poco::Timestamp::TimeDiff periodMicroseconds(long periodMs) {
    return Poco::Timestamp::TimeDiff(periodMs) * 1000;
}

// The first point of first + k * period after now (first itself while it lies ahead).
Poco::Timestamp nextGridPoint(const Poco::Timestamp& first, long periodMs, const Poco::Timestamp& now) {
    if (now < first)
        return first;
    // The division rounds down and the added 1 makes the result strictly later than now: with a 60
    // s period, 150 s after first gives 150 / 60 + 1 = 3, so 180 s; exactly 120 s also gives 180
    // s. periodMs must not be 0.
    const Poco::Timestamp::TimeDiff period = periodMicroseconds(periodMs);
    return first + ((now - first) / period + 1) * period;
}

} // namespace

CalendarArming::CalendarArming(SchedulingClock& clock, Poco::Util::TimerTask::Ptr target,
                               const Poco::Timestamp& first, const Poco::Timestamp& due, long periodMs)
    : clock_(clock), target_(std::move(target)), first_(first), due_(due), periodMs_(periodMs) {}

void CalendarArming::run() {
    // Leaves the waiting list first, so that wallClockChanged does not arm a second copy of a task
    // that is about to run.
    clock_.disarm(this);
    if (isCancelled() || target_->isCancelled())
        return;
    // Example: armed at 11:00 for 12:00, with the clock set back an hour at 11:30; the timer fires
    // when the wall clock reads 11:00, an hour early.
    if (clock_.now() < due_) {
        // Run early by the timer's clock (the wall clock was set back): wait for the due time.
        clock_.arm(again(due_));
        return;
    }
    target_->run();
    // Asks about cancellation again because the task may have been cancelled while it ran. The
    // time is read after the run, so grid points that passed meanwhile are skipped.
    if (periodMs_ > 0 && !target_->isCancelled())
        clock_.arm(again(nextGridPoint(first_, periodMs_, clock_.now())));
}

// A new object is needed because wallClockChanged cancels the old one; first_ goes along unchanged
// to keep the grid in place.
Poco::AutoPtr<CalendarArming> CalendarArming::again(const Poco::Timestamp& due) const {
    return new CalendarArming(clock_, target_, first_, due, periodMs_);
}

SchedulingClock::~SchedulingClock() = default;

Poco::Timestamp SchedulingClock::now() const {
    return Poco::Timestamp();
}

bool SchedulingClock::hasTimer() const {
    return static_cast<bool>(getTimer());
}

bool SchedulingClock::schedule(Poco::Util::TimerTask::Ptr task, const Poco::Timestamp& time) {
    const boost::shared_ptr<Poco::Util::Timer> timer = getTimer();
    if (!timer)
        return false;
    timer->schedule(task, time);
    return true;
}

bool SchedulingClock::scheduleAtFixedRate(Poco::Util::TimerTask::Ptr task, const Poco::Timestamp& first,
                                          long periodMs) {
    const boost::shared_ptr<Poco::Util::Timer> timer = getTimer();
    if (!timer)
        return false;
    timer->scheduleAtFixedRate(task, first, periodMs);
    return true;
}

bool SchedulingClock::scheduleOnWallClock(Poco::Util::TimerTask::Ptr task, const Poco::Timestamp& due) {
    return arm(new CalendarArming(*this, task, due, due, 0));
}

bool SchedulingClock::scheduleOnWallClockAtFixedRate(Poco::Util::TimerTask::Ptr task, const Poco::Timestamp& first,
                                                     long periodMs) {
    // Refused because CalendarArming::run takes a period that is not above 0 as a one-time task.
    if (periodMs <= 0)
        return false;
    return arm(new CalendarArming(*this, task, first, first, periodMs));
}

bool SchedulingClock::arm(Poco::AutoPtr<CalendarArming> arming) {
    watchWallClock();
    {
        // Listed before the timer gets it: a task already due may run at once on the timer's
        // thread, and its disarm must find the entry. Added afterwards, the entry would stay and a
        // later wallClockChanged would arm the task again.
        std::lock_guard<std::mutex> lock(armingsMutex_);
        armings_.push_back(arming);
    }
    if (armTimer(arming, arming->due()))
        return true;
    disarm(arming.get());
    return false;
}

void SchedulingClock::disarm(const CalendarArming* arming) {
    std::lock_guard<std::mutex> lock(armingsMutex_);
    for (auto it = armings_.begin(); it != armings_.end(); ++it) {
        if (it->get() == arming) {
            armings_.erase(it);
            return;
        }
    }
}

bool SchedulingClock::isWaiting(const CalendarArming* arming) {
    std::lock_guard<std::mutex> lock(armingsMutex_);
    return std::any_of(armings_.begin(), armings_.end(),
                       [arming](const Poco::AutoPtr<CalendarArming>& waiting) { return waiting.get() == arming; });
}

void SchedulingClock::wallClockChanged() {
    std::vector<Poco::AutoPtr<CalendarArming>> waiting;
    {
        std::lock_guard<std::mutex> lock(armingsMutex_);
        // Empties the list under the lock and works on the local one, because arm locks the same
        // non-recursive mutex and adds new entries.
        waiting.swap(armings_);
    }
    for (auto& arming : waiting) {
        // The timer still holds the old arming, so without the cancel both it and its replacement
        // could run the task.
        arming->cancel();
        if (arming->target()->isCancelled())
            continue;
        // The same due time, measured again from now by the timer.
        arm(arming->again(arming->due()));
    }
}

bool SchedulingClock::armTimer(Poco::AutoPtr<CalendarArming> arming, const Poco::Timestamp& time) {
    const boost::shared_ptr<Poco::Util::Timer> timer = getTimer();
    if (!timer)
        return false;
    timer->schedule(arming, time);
    return true;
}

void SchedulingClock::watchWallClock() {
    static std::mutex watchMutex;
    static boost::weak_ptr<Poco::Util::Timer> watched;
    const boost::shared_ptr<Poco::Util::Timer> timer = getTimer();
    // Keeps two threads that arm at once from each starting a watch. The weak pointer remembers
    // the timer without keeping it alive.
    std::lock_guard<std::mutex> lock(watchMutex);
    if (!timer || watched.lock() == timer)
        return;
    watched = timer;
    timer->scheduleAtFixedRate(new WallClockWatch(*this), kWallClockWatchPeriodMs, kWallClockWatchPeriodMs);
}

void SchedulingClock::pause(long milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Hands out a shared copy, so a caller's clock stays valid when another one is installed
// meanwhile.
std::shared_ptr<SchedulingClock> SchedulingClock::current() {
    static const std::shared_ptr<SchedulingClock> systemClock = std::make_shared<SchedulingClock>();
    std::lock_guard<std::mutex> lock(clockMutex);
    return installedClock ? installedClock : systemClock;
}

void SchedulingClock::install(std::shared_ptr<SchedulingClock> clock) {
    std::lock_guard<std::mutex> lock(clockMutex);
    installedClock = std::move(clock);
}

std::shared_ptr<SchedulingClock> schedulingClock() {
    return SchedulingClock::current();
}

Poco::LocalDateTime localNow() {
    return Poco::LocalDateTime(Poco::DateTime(schedulingClock()->now()));
}

Poco::Timestamp instantOf(const Poco::LocalDateTime& local) {
    return local.utc().timestamp();
}

namespace {

using Seconds = Poco::Timestamp::TimeDiff;

std::tm localFields(std::time_t seconds) {
    std::tm fields{};
    ::localtime_r(&seconds, &fields);
    return fields;
}

// The zone's offset from UTC at that instant, in seconds.
Seconds utcOffsetAt(std::time_t seconds) {
    return localFields(seconds).tm_gmtoff;
}

bool readsAs(std::time_t seconds, int year, int month, int day, int minuteOfDay) {
    const std::tm fields = localFields(seconds);
    return fields.tm_year + 1900 == year && fields.tm_mon + 1 == month && fields.tm_mday == day &&
           fields.tm_hour * 60 + fields.tm_min == minuteOfDay && fields.tm_sec == 0;
}

} // namespace

Poco::Timestamp wallClockInstant(int year, int month, int day, int minuteOfDay, const Poco::Timestamp& after) {
    // The wall time read as UTC, less the offsets in force a day before and a
    // day after: the instants that may read as that wall time.
    const std::time_t asUtc = Poco::DateTime(year, month, day, minuteOfDay / 60, minuteOfDay % 60).timestamp().epochTime();
    constexpr Seconds kDay = 86400;
    const Seconds offsetBefore = utcOffsetAt(asUtc - kDay);
    const Seconds offsetAfter = utcOffsetAt(asUtc + kDay);
    std::vector<std::time_t> readings;
    // Without a change of offset both candidates are equal and the find keeps one. When the clocks
    // go back from 03:00 to 02:00 (UTC+2 to UTC+1), 02:30 yields 00:30 and 01:30 UTC, and both
    // read back as 02:30.
    for (const Seconds offset : {offsetBefore, offsetAfter}) {
        const std::time_t candidate = asUtc - offset;
        if (readsAs(candidate, year, month, day, minuteOfDay) &&
            std::find(readings.begin(), readings.end(), candidate) == readings.end())
            readings.push_back(candidate);
    }
    std::sort(readings.begin(), readings.end());
    for (const std::time_t reading : readings) {
        if (Poco::Timestamp::fromEpochTime(reading) > after)
            return Poco::Timestamp::fromEpochTime(reading);
    }
    // A single reading that is not after `after` is returned here too, so a caller that needs a
    // later instant must check.
    if (!readings.empty())
        return Poco::Timestamp::fromEpochTime(readings.back());
    if (offsetAfter <= offsetBefore) // no gap: a zone this reading can't place
        return Poco::Timestamp::fromEpochTime(asUtc - offsetBefore);
    // Skipped by the clocks: the first instant under the later offset.
    std::time_t low = asUtc - offsetAfter;   // still under the earlier offset
    std::time_t high = asUtc - offsetBefore; // already under the later one
    // Keeps low before the jump and high at or past it until high is the first second of the later
    // offset. With clocks going from 02:00 to 03:00 (UTC+1 to UTC+2), 02:30 starts the search
    // between 00:30 and 01:30 UTC and ends it at 01:00 UTC, which reads as 03:00.
    while (high - low > 1) {
        const std::time_t middle = low + (high - low) / 2;
        (utcOffsetAt(middle) == offsetAfter ? high : low) = middle;
    }
    return Poco::Timestamp::fromEpochTime(high);
}

} // namespace zarv
