#pragma once

#include <Poco/LocalDateTime.h>
#include <Poco/Timestamp.h>
#include <Poco/Util/TimerTask.h>

#include <memory>

namespace zarv {

// Where the schedulers read the time, put their timer tasks and pause. The
// default reads the system clock, schedules on the shared timer and sleeps;
// a test installs a clock of its own for its process.
class SchedulingClock {
public:
    virtual ~SchedulingClock();

    // The current time (UTC).
    virtual Poco::Timestamp now() const;
    // Whether the shared timer is there: it is gone once the agent shuts down.
    virtual bool hasTimer() const;
    // Once, at `time`; false (nothing scheduled) without a shared timer.
    virtual bool schedule(Poco::Util::TimerTask::Ptr task, const Poco::Timestamp& time);
    // First at `first`, then every periodMs counted from the previous start;
    // false (nothing scheduled) without a shared timer.
    virtual bool scheduleAtFixedRate(Poco::Util::TimerTask::Ptr task, const Poco::Timestamp& first, long periodMs);
    virtual void pause(long milliseconds);

    // The installed clock, else the default one.
    static std::shared_ptr<SchedulingClock> current();
    // Installs a clock for the whole process; null restores the default.
    static void install(std::shared_ptr<SchedulingClock> clock);
};

// SchedulingClock::current().
std::shared_ptr<SchedulingClock> schedulingClock();

// The current time of the scheduling clock as local time of the process's zone.
Poco::LocalDateTime localNow();
// The instant of a local time (LocalDateTime::timestamp() gives the wall-clock
// reading taken as UTC instead).
Poco::Timestamp instantOf(const Poco::LocalDateTime& local);
// The instant the process's zone reads minuteOfDay (0..1439) on that date. A
// wall time the clocks pass twice gives its first occurrence after `after`
// (the later one when neither is); one they skip gives the instant they jump.
Poco::Timestamp wallClockInstant(int year, int month, int day, int minuteOfDay, const Poco::Timestamp& after);

} // namespace zarv
