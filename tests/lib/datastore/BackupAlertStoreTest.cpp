/*
 * Exercises the alert store against the database of the file catalog fixture, partly through the
 * store and partly with SQL on its tables. An alert consists of one text row and a date row for
 * each UTC day on which it was raised, while the event log gets an entry for every raise. Tests
 * move dates back in the database instead of waiting for days to pass. Dismissals are kept apart
 * from this and concern alerts that come from storage.
 */
#include "FileCatalogFixture.h"
#include "datastore/BackupAlertStore.h"

#include <Poco/Timestamp.h>

#include <atomic>

using namespace Poco::Data::Keywords;
using zarv::data::AlertEntry;
using zarv::data::BackupAlertStore;
using zarv::data::StorageAlertEntry;

namespace {

const std::string kKey = "storagenodealert";

class BackupAlertStoreTest : public zarv::test::FileCatalogFixture {
protected:
    BackupAlertStoreTest() {
        // Counts every announcement of changed alerts, so tests can tell how often the store sent
        // one.
        connection = zarv::getBackupNotificationCenter()->alertsChanged.connect([this] { ++changes; });
    }

    bool raise(const std::string& message, const std::string& key = kKey) {
        BackupAlertStore alerts(&session);
        // The message is passed as an argument to "%s", so percent signs within it are not taken
        // as format directives.
        const bool added = alerts.addAlert("", "", key, zarv::data::kStorageNodeAlert, "%s", message.c_str());
        EXPECT_TRUE(added) << alerts.getLastError();
        return added;
    }

    std::vector<AlertEntry> shown() {
        BackupAlertStore alerts(&session);
        std::vector<AlertEntry> entries;
        EXPECT_TRUE(alerts.getAlerts(entries));
        return entries;
    }

    // Sorted by text, so expectations do not depend on the order in which getAlerts returns the
    // entries.
    std::vector<std::string> shownTexts() {
        std::vector<std::string> texts;
        for (const AlertEntry& entry : shown())
            texts.push_back(entry.getText());
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    // Moves every date row of the alert with this text by `days`.
    void ageDates(const std::string& text, int days) {
        // Dates are in seconds and a day has 86400, so 8 days move a date back by 691200. The
        // inner query expects one text row with this description.
        session << "UPDATE AlertDate SET date = date - ? * 86400 WHERE a_id = (SELECT id FROM AlertText WHERE "
                   "description = ?)",
            bind(days), bind(text), now;
    }

    std::atomic<int> changes{0};
    // Declared after changes and therefore destroyed first, so the slot is disconnected before the
    // counter it uses goes away.
    boost::signals2::scoped_connection connection;
};

TEST_F(BackupAlertStoreTest, RaisingAnAlertThreeTimesInADayKeepsOneTextAndOneDateRow) {
    raise("Storage node 'disk' could not be found.");
    raise("Storage node 'disk' could not be found.");
    // Microseconds turned into seconds with a fraction, the unit of the date column.
    const double beforeThird = static_cast<double>(Poco::Timestamp().epochMicroseconds()) / 1e6;
    raise("Storage node 'disk' could not be found.");

    EXPECT_EQ(1, count("AlertText"));
    EXPECT_EQ(1, count("AlertDate"));
    // The doubled quotes are SQL's way to write one quote inside a string. Repeats share a text
    // and a date row but are logged one by one.
    EXPECT_EQ(3, count("EventLog", "type = 3 AND entry = 'Storage node ''disk'' could not be found.'"));
    EXPECT_EQ(3, changes);
    const std::vector<AlertEntry> entries = shown();
    ASSERT_EQ(1u, entries.size());
    // The single date row must carry the time of the latest raise. The small margin allows for
    // rounding between the two clock readings.
    EXPECT_GE(entries[0].date, beforeThird - 0.01);
    EXPECT_EQ(zarv::data::kStorageNodeAlert, entries[0].type);
    EXPECT_EQ(kKey, entries[0].key);
    EXPECT_FALSE(entries[0].fromStorage);
}

TEST_F(BackupAlertStoreTest, RaisingItOnAnotherUtcDayAddsADateRow) {
    raise("too few nodes");
    // Moving the row back by a full day puts it on the previous UTC day at any time of day, so the
    // next raise needs a row of its own.
    ageDates("too few nodes", 1);
    raise("too few nodes");
    const std::vector<AlertEntry> entries = shown();
    ASSERT_EQ(2u, entries.size());
    // getAlerts gives one entry per date row; both belong to the same text and so share its id.
    EXPECT_EQ(entries[0].id, entries[1].id);
    EXPECT_EQ(1, count("AlertText"));
}

TEST_F(BackupAlertStoreTest, MessagesAreStoredAsTheyAre) {
    raise("100% of 'C:\\%s%n' lost");
    EXPECT_EQ(std::vector<std::string>{"100% of 'C:\\%s%n' lost"}, shownTexts());
}

TEST_F(BackupAlertStoreTest, PurgeDropsOldDatesAndTheAlertsLeftWithoutOne) {
    raise("old");
    ageDates("old", 8);
    raise("today");
    raise("raised again"); // an old date and one from today
    ageDates("raised again", 8);
    raise("raised again");
    // The first dismissal lies one second before the midnight 14 days back and has to go. The
    // second is 13 days old and has to stay.
    session << "INSERT INTO AlertsDismissed(vrid, storage_id, date) VALUES('pool', 1, "
               "strftime('%s','now','start of day','-14 days') - 1), ('pool', 2, strftime('%s','now') - 13 * 86400)",
        now;

    BackupAlertStore(&session).purgeOldAlerts();

    // "raised again" lost its old date but keeps its text, because the date from today still
    // refers to it.
    EXPECT_EQ((std::vector<std::string>{"raised again", "today"}), shownTexts());
    EXPECT_EQ(2, count("AlertText"));
    EXPECT_EQ(2, count("AlertDate"));
    EXPECT_EQ(1, count("AlertsDismissed", "storage_id = 2"));
    EXPECT_EQ(1, count("AlertsDismissed"));
}

TEST_F(BackupAlertStoreTest, DeletingByIdOrKeyRemovesTextAndDatesAndAnnouncesIt) {
    raise("first", "a");
    raise("second", "b");
    ageDates("second", 1);
    raise("second", "b");
    BackupAlertStore alerts(&session);
    const int before = changes;

    ASSERT_TRUE(alerts.deleteAlertsWithKey("b"));
    EXPECT_EQ(std::vector<std::string>{"first"}, shownTexts());
    EXPECT_EQ(1, count("AlertDate"));
    // Deleting by a key that matches nothing still succeeds and still announces a change, which is
    // why the total below rises by 3.
    ASSERT_TRUE(alerts.deleteAlertsWithKey("no alert has this key"));
    ASSERT_TRUE(alerts.deleteAlert(shown().at(0).id));
    EXPECT_EQ(0, count("AlertText"));
    EXPECT_EQ(0, count("AlertDate"));
    EXPECT_EQ(before + 3, changes);
}

TEST_F(BackupAlertStoreTest, OnlyStorageAlertsDismissedAfterTheirDateCountAsDismissed) {
    const zarv::VaultRingID pool = zarv::test::newVaultRingID();
    StorageAlertEntry storage;
    storage.id = 42;
    storage.type = zarv::data::kStorageNodeAlert;
    // A minute in the past, so that the dismissal made now comes after the alert.
    storage.date = static_cast<double>(Poco::Timestamp().epochTime()) - 60;
    storage.key = "k";
    storage.text = "node offline";
    storage.link = "link";
    storage.linkDescription = "details";
    storage.vaultringID = pool;
    const AlertEntry fromStorage(storage);
    EXPECT_TRUE(fromStorage.fromStorage);
    EXPECT_EQ("node offline", fromStorage.getText());
    EXPECT_EQ("details", fromStorage.getLinkDescription());
    EXPECT_EQ(pool, fromStorage.getVaultRingID());

    BackupAlertStore alerts(&session);
    EXPECT_FALSE(alerts.isAlertDismissed(fromStorage));
    ASSERT_TRUE(alerts.dismissAlert(pool.toString(), 42));
    EXPECT_TRUE(alerts.isAlertDismissed(fromStorage));

    AlertEntry newer = fromStorage;
    // Now 3540 seconds ahead of the original reading, 3600 less the 60 taken off above, and so
    // later than the dismissal.
    newer.date += 3600; // raised again after the dismissal
    EXPECT_FALSE(alerts.isAlertDismissed(newer));
    AlertEntry backupAlert = fromStorage;
    // Same id and pool as the dismissed alert, so the fromStorage flag alone makes the difference.
    backupAlert.fromStorage = false;
    EXPECT_FALSE(alerts.isAlertDismissed(backupAlert));
}

} // namespace
