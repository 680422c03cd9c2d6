/*
 * Purges old events and old alerts from the identities' catalogs, once soon after scheduling and
 * then daily at a configured time of day. scheduleDaily reads that time, finds its next occurrence
 * and puts one task object on the timer for both schedules. Each run walks the identities and
 * hands each session it gets to the purge of the derived class, which otherwise supplies only its
 * announcement and launch line.
 */
#include "tasks/backup/DatabaseMaintenance.h"

#include "datastore/BackupAlertStore.h"
#include "datastore/EventLogStore.h"
#include "tasks/MaintenanceTaskSupport.h"
#include "tasks/backup/CatalogTimerSettings.h"
#include "tasks/IdentityWalk.h"
#include "utils/Logging.h"
#include "utils/RegistrySettings.h"
#include "utils/SchedulingClock.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>

#include <cctype>

namespace zarv::backup::tasks {

namespace {

const char* const kScheduledTimeValue = "databaseStorageScheduledTime";
const char* const kDefaultScheduledTime = "4:00 AM";
constexpr int kDefaultHour = 4;

bool isDigit(char c) {
    // The cast matters because std::isdigit is undefined for negative values, which a plain char
    // can hold.
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

} // namespace

std::optional<std::pair<int, int>> parseScheduledTime(const std::string& text) {
    // One or two digits may precede the colon, and exactly six characters run from the colon to
    // the end. In "4:00 AM" the colon is at 1 and the size is 7.
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 2 || text.size() != colon + 6)
        return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i)
        if (!isDigit(text[i]))
            return std::nullopt;
    if (!isDigit(text[colon + 1]) || !isDigit(text[colon + 2]) || text[colon + 3] != ' ')
        return std::nullopt;
    // The characters are known to be digits by now, at most two of them, so std::stoi can't throw.
    const int hour12 = std::stoi(text.substr(0, colon));
    const int minute = std::stoi(text.substr(colon + 1, 2));
    const std::string meridiem = Poco::toUpper(text.substr(colon + 4));
    if (hour12 < 1 || hour12 > 12 || minute > 59 || (meridiem != "AM" && meridiem != "PM"))
        return std::nullopt;
    // The remainder turns hour 12 into 0 before the afternoon offset is added: 12:30 AM gives
    // 0:30, 12:30 PM gives 12:30 and 4:00 PM gives 16:00.
    return std::make_pair(hour12 % 12 + (meridiem == "PM" ? 12 : 0), minute);
}

Poco::LocalDateTime firstDailyPurge(const Poco::LocalDateTime& now, int hour, int minute) {
    Poco::DateTime day(now.year(), now.month(), now.day());
    // Compares whole minutes, so at 4:00:30 a time of 4:00 still means today. The day is added to
    // a bare calendar date, which carries over month ends and leaves the time of day unaffected by
    // a clock change.
    if (hour * 60 + minute < now.hour() * 60 + now.minute())
        day += Poco::Timespan(1, 0, 0, 0, 0);
    return Poco::LocalDateTime(
        Poco::DateTime(wallClockInstant(day.year(), day.month(), day.day(), hour * 60 + minute, instantOf(now))));
}

void DatabasePurgeTimerTask::scheduleDaily(Poco::Util::TimerTask::Ptr task, const char* announcementFormat) {
    const auto clock = schedulingClock();
    if (!clock->hasTimer())
        throw Poco::Exception("missing timer");
    std::string text;
    // A setting that is absent falls back silently, while one that is present but doesn't parse is
    // traced below before the default is used.
    if (!getMachineRegistryString(kScheduledTimeValue, text))
        text = kDefaultScheduledTime;
    const Poco::LocalDateTime now = localNow();
    auto time = parseScheduledTime(text);
    if (!time) {
        logTracef("Invalid configuration value for databaseStorageScheduledTime = '%s'.  Defaulting to 04:00 AM.",
                  text.c_str());
        time = std::make_pair(kDefaultHour, 0);
    }
    const Poco::LocalDateTime daily = firstDailyPurge(now, time->first, time->second);
    logTrace(Poco::DateTimeFormatter::format(daily, announcementFormat));

    const CatalogTimerSettings settings = catalogTimerSettings();
    // The same object serves both schedules, so cancelling it ends both. If the first is refused,
    // the second is not tried. The announcement above names only the daily time, not this early
    // run.
    if (!clock->schedule(task, clock->now() + Poco::Timestamp::TimeDiff(settings.firstPurgeDelayMs) * 1000) ||
        !clock->scheduleOnWallClockAtFixedRate(task, instantOf(daily), settings.dailyPeriodMs))
        throw Poco::Exception("missing timer");
}

void DatabasePurgeTimerTask::run() {
    // Traced before the cancel test, so even a cancelled run leaves its launch line.
    logTrace(launchLine());
    if (isCancelled())
        return;
    forEachIdentityUntilCancelled(this, "DatabasePurgeTimerTask::run", [this](const VRIdentifier& identity) {
        // An identity for which no session is returned is passed over, and the walk goes on to the
        // next.
        if (auto session = backupSessionIfAny(identity))
            purge(*session);
    });
}

void EventLogMaintenance::schedule() {
    scheduleDaily(new EventLogMaintenance,
                  "Event log maintenance will occur on %Y-%m-%d at %h:%M %A, and daily thereafter.");
}

const char* EventLogMaintenance::launchLine() const {
    return "Launching event log maintenance task";
}

void EventLogMaintenance::purge(Poco::Data::Session& session) {
    // How old an event must be is left to the store; no limit is passed from here.
    data::EventLogStore(&session).purgeOldEvents();
}

void AlertMaintenance::schedule() {
    scheduleDaily(new AlertMaintenance,
                  "Alerts maintenance will occur on %Y-%m-%d at %h:%M %A, and daily thereafter.");
}

const char* AlertMaintenance::launchLine() const {
    return "Launching alerts maintenance task";
}

void AlertMaintenance::purge(Poco::Data::Session& session) {
    data::BackupAlertStore(&session).purgeOldAlerts();
}

} // namespace zarv::backup::tasks
