/*
 * Tests the event log: how an entry is formatted and dated, which entries the recent, range and
 * purge calls pick, and how a version 3 table is upgraded. The fixture counts the change signal of
 * the notification center, so a test can tell calls that announce a change from those that do not.
 * Dates are mostly given as SQL expressions, so SQLite works them out from its own clock when the
 * row is inserted.
 */
#include "FileCatalogFixture.h"
#include "datastore/EventLogStore.h"
#include "datastore/SchemaVersion.h"

#include <Poco/Timestamp.h>

#include <atomic>
#include <cmath>

using namespace Poco::Data::Keywords;
using zarv::data::EventLogEntry;
using zarv::data::EventLogStore;

namespace {

class EventLogStoreTest : public zarv::test::FileCatalogFixture {
protected:
    EventLogStoreTest() {
        connection = zarv::getBackupNotificationCenter()->eventLogChanged.connect([this] { ++changes; });
    }

    // An event dated `date` (seconds since 1970, as SQL text).
    void insertEvent(const std::string& text, const std::string& dateSql) {
        // The date is pasted in as an expression for SQLite to evaluate, while the text is bound
        // and may hold any character.
        session << "INSERT INTO EventLog(type, date, entry) VALUES(1, " + dateSql + ", ?)", bind(text), now;
    }

    std::vector<std::string> texts(const std::vector<EventLogEntry>& events) {
        std::vector<std::string> result;
        for (const EventLogEntry& event : events)
            result.push_back(event.getText());
        return result;
    }

    // Members are destroyed in reverse order, so the connection below ends before this counter
    // goes; swapped, a late signal could reach a destroyed counter.
    std::atomic<int> changes{0};
    boost::signals2::scoped_connection connection;
};

TEST_F(EventLogStoreTest, AddedEventIsFormattedDatedNowAndAnnounced) {
    EventLogStore events(&session);
    // The percent sign comes in an argument, so it has to appear unchanged and not be read as
    // another placeholder.
    ASSERT_TRUE(events.addEvent(EventLogEntry::kJobEvent, "Backup plan '%s' backing up %d file.", "50% off", 1));
    EXPECT_EQ(1, changes);

    std::vector<EventLogEntry> read(1); // appended to
    ASSERT_TRUE(events.getEvents(read));
    ASSERT_EQ(2u, read.size());
    const EventLogEntry& event = read.back();
    EXPECT_EQ(EventLogEntry::kJobEvent, event.type);
    EXPECT_EQ("Backup plan '50% off' backing up 1 file.", event.getText());
    EXPECT_LT(std::fabs(event.date - static_cast<double>(Poco::Timestamp().epochTime())), 2.0);
    EXPECT_GT(event.rowid, 0);
    EXPECT_TRUE(event.vaultringID.isNull());
}

TEST_F(EventLogStoreTest, AFailedAddKeepsTheErrorAndAnnouncesNothing) {
    session << "DROP TABLE EventLog", now;
    EventLogStore events(&session);
    EXPECT_FALSE(events.addEvent(EventLogEntry::kJobEvent, "lost"));
    EXPECT_FALSE(events.getLastError().empty());
    EXPECT_EQ(0, changes);
}

TEST_F(EventLogStoreTest, RecentEventsAreTheNewestTwelveOfTheLastThreeDays) {
    insertEvent("four days old", "strftime('%s','now') - 4 * 86400");
    for (int minute = 1; minute <= 20; ++minute)
        insertEvent("minus " + std::to_string(minute), "strftime('%s','now') - " + std::to_string(minute * 60));

    EventLogStore events(&session);
    std::vector<EventLogEntry> recent;
    ASSERT_TRUE(events.getRecentEvents(recent));
    std::vector<std::string> expected;
    // The newest come first: those 1 to 12 minutes old, while 13 to 20 are over the limit.
    for (int minute = 1; minute <= 12; ++minute)
        expected.push_back("minus " + std::to_string(minute));
    EXPECT_EQ(expected, texts(recent));
}

TEST_F(EventLogStoreTest, RangeBoundsAreWholeSecondsAndInclusive) {
    insertEvent("at 100.5", "100.5");
    EventLogStore events(&session);
    std::vector<EventLogEntry> inRange;
    ASSERT_TRUE(events.getEventsBetween(inRange, zarv::data::fromDbSeconds(100), zarv::data::fromDbSeconds(101)));
    EXPECT_EQ(std::vector<std::string>{"at 100.5"}, texts(inRange));
    EXPECT_DOUBLE_EQ(100.5, inRange.front().date);
    std::vector<EventLogEntry> before;
    // The upper bound means second 100 itself and not all of that second, so 100.5 is outside,
    // though 100 to 101 found it.
    ASSERT_TRUE(events.getEventsBetween(before, zarv::data::fromDbSeconds(99), zarv::data::fromDbSeconds(100)));
    EXPECT_TRUE(before.empty());
}

TEST_F(EventLogStoreTest, PurgeCutsAtTheStartOfTheUtcDayFourteenDaysAgo) {
    // SQLite's 'now' is UTC, so on the 20th, at any hour, the cut is midnight at the start of the
    // 6th. The rows lie one second to either side of it.
    const std::string cutOff = "strftime('%s','now','start of day','-14 days')";
    insertEvent("kept", cutOff + " + 1");
    insertEvent("purged", cutOff + " - 1");
    insertEvent("today", "strftime('%s','now')");

    EventLogStore events(&session);
    events.purgeOldEvents();
    std::vector<EventLogEntry> left;
    ASSERT_TRUE(events.getEvents(left));
    EXPECT_EQ((std::vector<std::string>{"kept", "today"}), texts(left));
    EXPECT_EQ(0, changes);
}

TEST_F(EventLogStoreTest, PurgeFailurePassesToTheCaller) {
    session << "DROP TABLE EventLog", now;
    EventLogStore events(&session);
    // Purging has no result to return, so unlike addEvent() it lets the database exception
    // through.
    EXPECT_THROW(events.purgeOldEvents(), Poco::Exception);
}

TEST_F(EventLogStoreTest, UpgradingAVersionThreeTableLeavesItEmptyWithRealDates) {
    Poco::Data::Session old(zarv::data::kPooledSqliteConnector, zarv::test::testDatabasePath() + ".v3");
    ASSERT_TRUE(zarv::data::createSchemaVersionTable(old));
    EventLogStore v3(&old);
    v3.createSchema("EventLog");
    // Recording version 3 by hand is what makes initialize() run the step to version 4.
    ASSERT_TRUE(zarv::data::setSchemaVersion(3, "EventLog", old));
    old << "INSERT INTO EventLog(type, entry) VALUES(1, 'old')", now;

    ASSERT_TRUE(v3.initialize()) << v3.getLastError();
    EXPECT_EQ(4, zarv::data::getSchemaVersion("EventLog", old));
    // Starting at -1 keeps a count that was never read from passing as 0.
    int rows = -1;
    old << "SELECT COUNT(*) FROM EventLog", into(rows), now;
    EXPECT_EQ(0, rows);
    // No date is given, so the column's default supplies it, and typeof() shows how that default
    // is stored.
    old << "INSERT INTO EventLog(type, entry) VALUES(1, 'new')", now;
    std::string dateType;
    old << "SELECT typeof(date) FROM EventLog", into(dateType), now;
    EXPECT_EQ("real", dateType);
}

} // namespace
