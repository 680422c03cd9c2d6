#pragma once

#include "datastore/BaseStore.h"
#include "utils/Identifiers.h"

#include <Poco/Data/TypeHandler.h>
#include <Poco/DateTime.h>
#include <Poco/Types.h>

#include <string>
#include <vector>

namespace zarv::data {

// One row of "EventLog": something that happened to the user's backups.
class EventLogEntry {
public:
    enum EventType : int {
        kJobEvent = 1,             // messages of backup and restore jobs
        kNothingToRestoreEvent = 2 // a restore by date that found nothing
        // A new alert's row carries the alert's type (1 to 3).
    };

    std::string getText() const { return entry; }
    void setText(std::string text) { entry = std::move(text); }

    Poco::Int64 rowid = 0;
    EventType type = kJobEvent;
    double date = 0; // seconds since 1970-01-01 UTC, with fraction
    std::string entry;
    VaultRingID vaultringID; // not stored; filled by readers that know the pool
};

// The reading and binding order of an EventLogEntry: "rowid, type, date, entry".
extern const std::string kEventLogColumns;

// Store of the table "EventLog" of a backup database. Reads append to the
// caller's list.
class EventLogStore : public BaseStore {
public:
    explicit EventLogStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // printf-style; the row is dated now. Emits eventLogChanged after the commit.
    // Texts from outside (file or plan names) go in as arguments, never as the format.
    bool addEvent(EventLogEntry::EventType type, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool getEvents(std::vector<EventLogEntry>& events);
    // Events with from <= date <= to, both ends as whole seconds.
    bool getEventsBetween(std::vector<EventLogEntry>& events, const Poco::DateTime& from, const Poco::DateTime& to);
    // The newest twelve events of the last three days, newest first.
    bool getRecentEvents(std::vector<EventLogEntry>& events);
    // Deletes the events dated before the start of the current UTC day minus
    // fourteen days. Throws on failure.
    void purgeOldEvents();
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::EventLogEntry> {
public:
    static std::size_t size() { return 4; }
    static void bind(std::size_t pos, const zarv::data::EventLogEntry& event, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir);
    static void prepare(std::size_t pos, const zarv::data::EventLogEntry& event, AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, zarv::data::EventLogEntry& event, const zarv::data::EventLogEntry& defaults,
                        AbstractExtractor::Ptr extractor);
};

} // namespace Poco::Data
