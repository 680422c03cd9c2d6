/*
 * Tests the store of alerts, which keeps each text once in AlertText and the days it was raised in
 * AlertDate. Alerts are raised through one helper, their dates are moved back with SQL instead of
 * waiting, and the result is read through getAlerts or counted. Further tests take the tables
 * through an upgrade and listen for change announcements. Those need a registered storage centre
 * and, inside a transaction, wait for its commit.
 */
#include "RingTestSupport.h"

#include "datastore/SchemaVersion.h"
#include "datastore/ring/alerts/StorageAlertStore.h"
#include "sqliteutils/PocoTransactionHelper.h"
#include "utils/NotificationSubsystemBase.h"
#include "utils/StorageNotificationCenter.h"

using zarv::data::StorageAlertEntry;
using zarv::data::StorageAlertStore;

using namespace Poco::Data::Keywords;

namespace {

const zarv::VaultRingID kPool("00000005-0005-0005-0005-000000000005");
const auto kType = zarv::data::kEmailVerificationAlert;

// A storage centre registered for the object's life, with the pools it announced.
class AnnouncedPools {
public:
    // The process-wide application must already exist, since its pointer is dereferenced here.
    AnnouncedPools() : application_(*zarv::test::CatalogTestProcess::application) {
        if (!zarv::findSubsystem<zarv::storage::NotificationSubsystem>()) {
            // The application takes ownership of the subsystem and keeps it after this object is
            // gone. A later AnnouncedPools finds it and initializes it again instead of adding a
            // second one.
            application_.addSubsystem(new zarv::storage::NotificationSubsystem);
        }
        notifications_ = &application_.getSubsystem<zarv::storage::NotificationSubsystem>();
        notifications_->initialize(application_);
        // The slot captures this object's address, so the connection must end before the object
        // does.
        connection_ = zarv::getStorageNotificationCenter()->storageAlertsChanged.connect(
            [this](const zarv::VaultRingID& pool) { pools.push_back(pool); });
    }
    ~AnnouncedPools() {
        // Disconnecting comes first, while the centre is still there. Left to the scoped
        // connection, it would happen after uninitialize(), because members are destroyed after
        // the destructor body.
        connection_.disconnect();
        notifications_->uninitialize();
    }

    std::vector<zarv::VaultRingID> pools;

private:
    Poco::Util::Application& application_;
    zarv::storage::NotificationSubsystem* notifications_ = nullptr;
    boost::signals2::scoped_connection connection_;
};

class StorageAlertStoreTest : public zarv::test::RingFixture {
protected:
    void raise(const std::string& text, const std::string& key = "key", const std::string& link = "link") {
        // The text travels as an argument of "%s" and not as the format itself, so percent signs
        // in it stay as they are.
        ASSERT_TRUE(store.addAlert(kPool, link, "label", key, kType, "%s", text.c_str())) << store.getLastError();
    }

    std::vector<StorageAlertEntry> alerts() {
        std::vector<StorageAlertEntry> read;
        EXPECT_TRUE(store.getAlerts(read)) << store.getLastError();
        return read;
    }

    // Moves every date row of the text `days` back (whole days, same time).
    void age(const std::string& text, int days) {
        // Dates are in seconds, so one day is 86400. All date rows of the text move together,
        // while rows added by a later raise keep the current time.
        session << "UPDATE AlertDate SET date = date - ? WHERE a_id = (SELECT id FROM AlertText WHERE description = ?)",
            bind(days * 86400.0), bind(text), now;
    }

    StorageAlertStore store{&session};
};

TEST_F(StorageAlertStoreTest, ANewDatabaseHasRealDatesAndNoLegacyTable) {
    EXPECT_EQ(zarv::data::getSchemaVersion("AlertDate", session), 2);
    EXPECT_EQ(zarv::data::getSchemaVersion("AlertText", session), 2);
    // The stored CREATE statement is searched, since that is where the declared type of the date
    // column can be seen.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'AlertDate' AND sql LIKE '%date REAL%'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'alerts'"), 0);
}

TEST_F(StorageAlertStoreTest, VersionOneLosesItsDatesAndKeepsItsTexts) {
    raise("kept");
    session << "DROP TABLE AlertDate", now;
    // Puts the old form of the table in place, with an integer date, so that the upgrade has
    // something to replace.
    session << "create table AlertDate(  a_id int not null,  date int NOT NULL DEFAULT (strftime('%s','now')))", now;
    session << "INSERT INTO AlertDate(a_id) SELECT id FROM AlertText", now;
    session << "CREATE TABLE alerts (x INT)", now;
    // Both tables are set back to version 1 so that initialize() treats them as old. The dates are
    // given up with their table, while the text row stays.
    ASSERT_TRUE(zarv::data::setSchemaVersion(1, "AlertDate", session));
    ASSERT_TRUE(zarv::data::setSchemaVersion(1, "AlertText", session));
    ASSERT_TRUE(store.initialize()) << store.getLastError();
    EXPECT_EQ(count("SELECT COUNT(*) FROM AlertDate"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM AlertText"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'AlertDate' AND sql LIKE '%date REAL%'"), 1);
}

// A text has at most one date row per day. Raising it again on the same day moves that date
// forward; on a later day it adds a row, and getAlerts returns one entry per date row.
TEST_F(StorageAlertStoreTest, RaisingAgainRefreshesTodaysDateOrAddsOneTheNextDay) {
    raise("full");
    raise("full");
    session << "UPDATE AlertDate SET date = date - 1", now; // the third call must move it forward again
    const double beforeThird = alerts().at(0).date;
    // The text alone decides that this is the same alert: no second row appears, and the link and
    // key of the first call are kept.
    raise("full", "other key", "other link");
    ASSERT_EQ(count("SELECT COUNT(*) FROM AlertText"), 1);
    ASSERT_EQ(count("SELECT COUNT(*) FROM AlertDate"), 1);
    const std::vector<StorageAlertEntry> today = alerts();
    EXPECT_GT(today.at(0).date, beforeThird);
    EXPECT_EQ(today.at(0).link, "link");
    EXPECT_EQ(today.at(0).key, "key");
    EXPECT_EQ(today.at(0).text, "full");
    EXPECT_EQ(today.at(0).linkDescription, "label");

    age("full", 1);
    raise("full");
    EXPECT_EQ(alerts().size(), 2u);
}

TEST_F(StorageAlertStoreTest, AnOutsideTextIsStoredUnchanged) {
    raise("100% of %s used");
    EXPECT_EQ(alerts().at(0).text, "100% of %s used");
}

TEST_F(StorageAlertStoreTest, DeletingByKeyLeavesOtherKeys) {
    raise("one", "a");
    raise("two", "a");
    raise("three", "b");
    // Two texts share this key and both go, together with their date rows; the single date left
    // belongs to "three".
    ASSERT_TRUE(store.deleteAlertsByKey(kPool, "a"));
    const std::vector<StorageAlertEntry> left = alerts();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].text, "three");
    EXPECT_EQ(count("SELECT COUNT(*) FROM AlertDate"), 1);
}

TEST_F(StorageAlertStoreTest, ThePurgeDropsAlertsOlderThanSevenDays) {
    for (const char* text : {"eight days", "six days", "today", "again"}) {
        raise(text);
    }
    age("eight days", 8);
    age("six days", 6);
    // "again" gets an eight-day-old date and then a current one. The purge must drop the old date
    // but keep the text, because a recent date still refers to it.
    age("again", 8);
    raise("again"); // raised after the cut-off too
    store.purgeOldAlerts();

    std::vector<std::string> texts;
    for (const StorageAlertEntry& alert : alerts()) {
        texts.push_back(alert.text);
    }
    // Sorting makes the comparison independent of the order in which getAlerts returns the
    // entries.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"again", "six days", "today"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM AlertDate WHERE a_id NOT IN (SELECT id FROM AlertText)"), 0);
}

TEST_F(StorageAlertStoreTest, ChangesAreAnnouncedOnlyWhenAStorageCentreIsRegistered) {
    // No AnnouncedPools exists yet, so both calls must succeed without a centre to tell.
    raise("silent");
    ASSERT_TRUE(store.deleteAlertsByKey(kPool, "nothing"));

    AnnouncedPools announced;
    raise("heard");
    ASSERT_TRUE(store.deleteAlertsByKey(kPool, "key"));
    EXPECT_EQ(announced.pools, (std::vector<zarv::VaultRingID>{kPool, kPool}));
}

TEST_F(StorageAlertStoreTest, ChangesAreAnnouncedAfterTheCommitThatMakesThemVisible) {
    AnnouncedPools announced;
    using Pools = std::vector<zarv::VaultRingID>;
    // The rollback runs first. Its two announcements must be dropped for good, or they would turn
    // up in the committed round.
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        announced.pools.clear();
        {
            zarv::data::PocoTransactionHelper guard(session);
            raise(commit ? "kept" : "dropped");
            // Deleting a key that matches nothing still announces the pool, so each round has two
            // announcements: one from the raise and one from this call.
            ASSERT_TRUE(store.deleteAlertsByKey(kPool, "no such key"));
            EXPECT_EQ(announced.pools, Pools{}) << "announced before the commit";
            if (commit) {
                guard.commit();
            }
        }
        // The guard's scope has ended by now. Without commit() its destructor rolled the changes
        // back, and nothing may have been announced.
        EXPECT_EQ(announced.pools, commit ? (Pools{kPool, kPool}) : Pools{});
    }
    announced.pools.clear();
    // With no outer transaction open, the announcement has arrived by the time the call returns.
    raise("alone");
    EXPECT_EQ(announced.pools, Pools{kPool});
    ASSERT_TRUE(store.deleteAlertsByKey(kPool, "key"));
    EXPECT_EQ(announced.pools, (Pools{kPool, kPool}));
}

} // namespace
