#pragma once

#include "utils/Identifiers.h"

#include <Poco/LocalDateTime.h>
#include <Poco/Util/TimerTask.h>

#include <optional>
#include <string>

namespace Poco::Data {
class Session;
}

namespace zarv::backup::tasks {

// A daily purge of every identity's catalog on the shared timer: once a
// minute after scheduling, then every day at the machine-wide
// "databaseStorageScheduledTime" (default 4:00 AM).
class DatabasePurgeTimerTask : public Poco::Util::TimerTask {
public:
    void run() override;

protected:
    // Puts the task on the scheduling clock's timer twice and logs its
    // announcement; throws Poco::Exception "missing timer" without a timer.
    static void scheduleDaily(Poco::Util::TimerTask::Ptr task, const char* announcementFormat);

    virtual const char* launchLine() const = 0;
    // One catalog's purge; a database error ends the run.
    virtual void purge(Poco::Data::Session& session) = 0;
};

// Deletes the events older than 14 days.
class EventLogMaintenance : public DatabasePurgeTimerTask {
public:
    static void schedule();

protected:
    const char* launchLine() const override;
    void purge(Poco::Data::Session& session) override;
};

// Deletes the alerts older than 7 days and the dismissals older than 14 days.
class AlertMaintenance : public DatabasePurgeTimerTask {
public:
    static void schedule();

protected:
    const char* launchLine() const override;
    void purge(Poco::Data::Session& session) override;
};

// A time of day "h:MM AM" or "h:MM PM" (hour 1 to 12 in one or two digits,
// minutes 00 to 59, AM or PM in either case) as (hour 0-23, minute); none for
// any other text.
std::optional<std::pair<int, int>> parseScheduledTime(const std::string& text);

// The first daily purge: today at hour:minute, or tomorrow when that minute
// of today has already passed (the current minute itself counts as today).
Poco::LocalDateTime firstDailyPurge(const Poco::LocalDateTime& now, int hour, int minute);

} // namespace zarv::backup::tasks
