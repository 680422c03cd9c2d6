#include "utils/SchedulingClock.h"

#include "utils/SharedTimer.h"

#include <Poco/DateTime.h>
#include <Poco/Util/Timer.h>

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

} // namespace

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

void SchedulingClock::pause(long milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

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
    if (!readings.empty())
        return Poco::Timestamp::fromEpochTime(readings.back());
    if (offsetAfter <= offsetBefore) // no gap: a zone this reading can't place
        return Poco::Timestamp::fromEpochTime(asUtc - offsetBefore);
    // Skipped by the clocks: the first instant under the later offset.
    std::time_t low = asUtc - offsetAfter;   // still under the earlier offset
    std::time_t high = asUtc - offsetBefore; // already under the later one
    while (high - low > 1) {
        const std::time_t middle = low + (high - low) / 2;
        (utcOffsetAt(middle) == offsetAfter ? high : low) = middle;
    }
    return Poco::Timestamp::fromEpochTime(high);
}

} // namespace zarv
