#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Timestamp.h>
#include <Poco/Util/TimerTask.h>

#include <memory>
#include <mutex>
#include <vector>

namespace zarv {

class SchedulingClock;

// One arming of a calendar task on the timer: when the timer runs it, the
// task runs only if its due time has come on the wall clock; otherwise it is
// armed again for that due time. A fixed-rate task is then armed for the first
// point of its grid after now.
class CalendarArming : public Poco::Util::TimerTask {
public:
    CalendarArming(SchedulingClock& clock, Poco::Util::TimerTask::Ptr target, const Poco::Timestamp& first,
                   const Poco::Timestamp& due, long periodMs);

    void run() override;
    // A new arming of the same task, due at `due`.
    Poco::AutoPtr<CalendarArming> again(const Poco::Timestamp& due) const;

    const Poco::Util::TimerTask::Ptr& target() const { return target_; }
    const Poco::Timestamp& due() const { return due_; }
    long periodMs() const { return periodMs_; }

private:
    SchedulingClock& clock_;
    Poco::Util::TimerTask::Ptr target_;
    Poco::Timestamp first_;
    Poco::Timestamp due_;
    long periodMs_;
};

// Where the schedulers read the time, put their timer tasks and pause. The
// default reads the system clock, schedules on the shared timer and sleeps;
// a test installs a clock of its own for its process.
//
// Two kinds of scheduling: elapsed-time tasks (schedule, scheduleAtFixedRate)
// wait on the timer's monotonic clock, which stops during a suspend and
// ignores steps of the wall clock; calendar tasks (scheduleOnWallClock...) are
// due at an instant of the wall clock, and are armed again for it when the
// wall clock is stepped or the machine resumes.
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

    // A calendar task: once at `due` on the wall clock; false without a timer.
    bool scheduleOnWallClock(Poco::Util::TimerTask::Ptr task, const Poco::Timestamp& due);
    // At first + k * periodMs on the wall clock; a run late by more than a
    // period (a sleep, a step forward) is not made up point by point.
    bool scheduleOnWallClockAtFixedRate(Poco::Util::TimerTask::Ptr task, const Poco::Timestamp& first,
                                        long periodMs);
    // The wall clock was stepped or the machine resumed: every waiting
    // calendar task is armed again for its due time (at once when it has passed).
    void wallClockChanged();

    // The installed clock, else the default one.
    static std::shared_ptr<SchedulingClock> current();
    // Installs a clock for the whole process; null restores the default.
    static void install(std::shared_ptr<SchedulingClock> clock);

protected:
    // The timer under the calendar tasks: runs the arming once when `time`
    // has come by the timer's own clock; false without a timer.
    virtual bool armTimer(Poco::AutoPtr<CalendarArming> arming, const Poco::Timestamp& time);
    // Starts watching the wall clock for steps and resumes, once per timer.
    virtual void watchWallClock();
    // Whether the arming waits on the timer (not run nor replaced yet).
    bool isWaiting(const CalendarArming* arming);

private:
    friend class CalendarArming;
    bool arm(Poco::AutoPtr<CalendarArming> arming);
    void disarm(const CalendarArming* arming);

    std::mutex armingsMutex_;
    std::vector<Poco::AutoPtr<CalendarArming>> armings_;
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
