/*
 * Tests of how the status manager turns published signals and catalog contents into the versioned
 * document a polling client receives. A test publishes through the notification centre or writes
 * to an identity's catalog, then polls and looks at the filled document. The version drives it: a
 * poll that names the current one waits for a change or the time limit, while a poll with zero or
 * an older one is answered at once. The fixture's manager has a short limit; tests that must tell
 * waking from timing out start a second manager with a long one, which hears the same signals.
 */
#include "StatusManagerTestSupport.h"

#include "FakeSchedulingClock.h"
#include "datastore/BackupAlertStore.h"
#include "datastore/EventLogStore.h"

#include <Poco/Exception.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <future>
#include <thread>

namespace zarv::test {
namespace {

using namespace std::chrono_literals;
using backup::BackupJobStatus;
using backup::StatusDocument;

// Schedules are computed in local time; the document carries UTC.
const ProcessTimeZone fixedZone("XST-3");

// Owner and privacy are the two properties the per-user filter is tested on; the other fields keep
// their defaults.
storage::StorageNodeStatus node(const std::string& guid, const UserID& owner, bool isPrivate) {
    storage::StorageNodeStatus n;
    n.storageNodeGUID = guid;
    n.owner = owner;
    n.isPrivate = isPrivate;
    return n;
}

// Flattens the pool to "machine/node" names in document order. A machine without nodes adds
// nothing, so a machine left out and one sent with an empty node list give the same result.
std::vector<std::string> nodeNames(const storage::VaultringStatus& pool) {
    std::vector<std::string> names;
    for (const auto& machine : pool.machines)
        for (const auto& n : machine.storageNodes)
            names.push_back(machine.name + "/" + n.storageNodeGUID);
    return names;
}

// The pointer refers into the document's own vector, so it is valid only until that document is
// filled again or destroyed. It is null when the plan has no record, which the tests use to check
// for absence.
const BackupJobStatus* recordOf(const StatusDocument& document, const std::string& planGUID) {
    for (const BackupJobStatus& record : document.backupJobs)
        if (record.backupPlanGUID == planGUID)
            return &record;
    return nullptr;
}

// A manager whose polls wait far longer than a loaded machine ever needs to
// answer one: a poll answered within half the limit did not wait.
constexpr auto kLongPollLimit = 10s;

// The new manager counts its own versions, so a version read from the fixture's manager must not
// be passed to it. The caller stops it.
boost::shared_ptr<backup::StatusManager> startedManager(std::chrono::milliseconds pollLimit) {
    auto manager = boost::make_shared<backup::StatusManager>(pollLimit);
    manager->start();
    return manager;
}

// Covers both answers: version 0 returns well inside the 10 s limit, and the current version waits
// out the fixture's much shorter one.
TEST_F(StatusManagerTest, CurrentPollWaitsForTheLimitAndVersionZeroAnswersAtOnce) {
    IdentityCatalog catalog;
    StatusDocument first;
    const std::uint32_t version = poll({catalog.identity}, first);
    EXPECT_GE(version, 1u);
    auto longManager = startedManager(kLongPollLimit);
    StatusDocument atOnce;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_GE(longManager->getStatus(0, {catalog.identity}, atOnce), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kLongPollLimit / 2);
    longManager->stop();

    StatusDocument unchanged;
    // A marker entry, because an empty document could not show whether a poll that timed out had
    // cleared it or left it alone.
    unchanged.backupPlans.push_back("untouched");
    const auto waitStart = std::chrono::steady_clock::now();
    EXPECT_EQ(version, manager->getStatus(version, {catalog.identity}, unchanged));
    EXPECT_GE(std::chrono::steady_clock::now() - waitStart, 290ms);
    EXPECT_EQ(std::vector<std::string>{"untouched"}, unchanged.backupPlans); // not filled
}

TEST_F(StatusManagerTest, AJobReportWakesAWaitingPoll) {
    IdentityCatalog catalog;
    // Taken from the fixture's manager, to show at the end that the one report reached both
    // managers.
    const std::uint32_t version = manager->currentVersion();
    auto longManager = startedManager(kLongPollLimit);
    StatusDocument document;
    // Read here: a poll thread started after the report would wait for the next.
    const std::uint32_t before = longManager->currentVersion();
    auto waiting = std::async(std::launch::async, [&] {
        return longManager->getStatus(before, {catalog.identity}, document);
    });
    // Still waiting after 50 ms, so the poll did not return on its own before the report is sent.
    ASSERT_EQ(std::future_status::timeout, waiting.wait_for(50ms));
    BackupJobStatus running = report("plan-1", backup::kJobRunning);
    running.vaultringGUID = catalog.identity.vaultringID;
    centre().backupJobStatusChanged(catalog.identity, running);
    // 5 s is half of this manager's limit, so a poll that is ready by then was woken by the report
    // and did not time out.
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(5s));
    // Taking the result also ends the other thread's use of the document, which may be read only
    // from here on.
    EXPECT_GT(waiting.get(), 1u);
    ASSERT_NE(nullptr, recordOf(document, "plan-1"));
    EXPECT_EQ(backup::kJobRunning, recordOf(document, "plan-1")->status);
    EXPECT_GT(manager->currentVersion(), version);
    longManager->stop();
}

// A cancelled report for a plan without a record creates one; for a plan that has one it changes
// the status and keeps the progress already known.
TEST_F(StatusManagerTest, CancelledReports) {
    IdentityCatalog catalog;
    centre().backupJobStatusChanged(catalog.identity, report("never-ran", backup::kJobCancelled));

    BackupJobStatus progress = report("ran", backup::kJobRunning);
    progress.vaultringGUID = catalog.identity.vaultringID;
    progress.backupPlanName = "Docs";
    progress.complete = 5;
    progress.total = 9;
    progress.kbTotal = 1234;
    progress.lastStartTime = Poco::DateTime(2024, 1, 2, 3, 4, 5);
    centre().backupJobStatusChanged(catalog.identity, progress);
    // No name, counts or start time are set on this report here, so the values checked below, such
    // as 5 of 9, must come from the running report before it.
    centre().backupJobStatusChanged(catalog.identity, report("ran", backup::kJobCancelled));

    StatusDocument document;
    poll({catalog.identity}, document);
    const BackupJobStatus* fresh = recordOf(document, "never-ran");
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(backup::kJobCancelled, fresh->status);
    // The vaultring was not set on the report in this test; the record is expected to have that of
    // the identity the signal was sent for.
    EXPECT_EQ(catalog.identity.vaultringID, fresh->vaultringGUID);
    const BackupJobStatus* kept = recordOf(document, "ran");
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(backup::kJobCancelled, kept->status);
    EXPECT_EQ("Docs", kept->backupPlanName);
    EXPECT_EQ(5, kept->complete);
    EXPECT_EQ(9, kept->total);
    EXPECT_EQ(1234u, kept->kbTotal);
    EXPECT_EQ(Poco::DateTime(2024, 1, 2, 3, 4, 5), kept->lastStartTime);
}

// Follows two plans through schedule, job, change and deletion, with one poll repeated from an old
// version to see what a client that fell behind receives.
TEST_F(StatusManagerTest, ScheduledPlansChangedPlansAndDeletedPlans) {
    IdentityCatalog catalog;
    const std::string scheduled = catalog.addPlan("Scheduled");
    const std::string unscheduled = catalog.addPlan("Plain");
    catalog.setSchedule(scheduled, data::ScheduleEntry::kTimeOfDay, {90, 600});

    StatusDocument document;
    const std::uint32_t seen = poll({catalog.identity}, document);
    const BackupJobStatus* record = recordOf(document, scheduled);
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(backup::kJobScheduled, record->status);
    EXPECT_EQ(catalog.identity.vaultringID, record->vaultringGUID);
    EXPECT_EQ("", record->backupPlanName);
    // The next start, from the same entries, in UTC (either side of a minute's turn).
    std::vector<data::ScheduleEntry> entries{{scheduled, 2, 90}, {scheduled, 2, 600}};
    std::vector<Poco::DateTime> expected;
    // The second pass computes from 60,000,000 microseconds, one minute, earlier. If a start is
    // due at 10:00:00, the poll ran just before it and this loop just after, the first pass gives
    // the following start and the second still gives 10:00:00, the one the manager reported.
    for (int i = 0; i < 2; ++i) {
        Poco::LocalDateTime next;
        ASSERT_TRUE(data::computeNextRunTime(entries, Poco::LocalDateTime(Poco::Timestamp() - i * 60000000LL), next));
        // The zone string has the POSIX sign, so local time is three hours ahead of UTC: a start
        // at 10:00 local is expected as 07:00.
        expected.push_back(next.utc());
    }
    EXPECT_TRUE(record->nextStartTime == expected[0] || record->nextStartTime == expected[1]);
    EXPECT_EQ(nullptr, recordOf(document, unscheduled));
    EXPECT_TRUE(document.backupPlans.empty());

    // A job of the plan takes the next start too; a changed plan is listed once.
    centre().backupJobStatusChanged(catalog.identity, report(scheduled, backup::kJobCompleted));
    // The catalog is changed before the signal is sent, so the new schedule is already stored when
    // the manager hears of the change.
    catalog.setSchedule(unscheduled, data::ScheduleEntry::kInterval, {30});
    centre().backupPlanModified(catalog.identity, catalog.plan(unscheduled));
    poll({catalog.identity}, document);
    EXPECT_EQ(std::vector<std::string>{unscheduled}, document.backupPlans);
    StatusDocument changed;
    // Polls again from the version before both signals. The previous poll already listed the
    // changed plan, so this shows that giving the change to one poll does not use it up for
    // another.
    manager->getStatus(seen, {catalog.identity}, changed);
    EXPECT_EQ(std::vector<std::string>{unscheduled}, changed.backupPlans);
    ASSERT_NE(nullptr, recordOf(changed, scheduled));
    EXPECT_EQ(backup::kJobCompleted, recordOf(changed, scheduled)->status);
    EXPECT_TRUE(recordOf(changed, scheduled)->nextStartTime == expected[0] ||
                recordOf(changed, scheduled)->nextStartTime == expected[1]);
    ASSERT_NE(nullptr, recordOf(changed, unscheduled));
    EXPECT_EQ(backup::kJobScheduled, recordOf(changed, unscheduled)->status);

    // The plan has a completed job's record by now; deletion must remove that too, not only a
    // record made from the schedule.
    catalog.deletePlan(scheduled);
    centre().backupPlanDeleted(catalog.identity, scheduled);
    StatusDocument afterDelete;
    poll({catalog.identity}, afterDelete);
    EXPECT_EQ(nullptr, recordOf(afterDelete, scheduled));
    EXPECT_NE(nullptr, recordOf(afterDelete, unscheduled));
}

// Of the four nodes, the user sees the private one they own and the shared one of another owner.
// The other owner's two private nodes are dropped, and with them the only node of the second
// machine.
TEST_F(StatusManagerTest, PoolStatusIsFilteredPerUserAndSeenPoolsListed) {
    IdentityCatalog catalog;
    const UserID other = newUserID();
    storage::VaultringStatus pool;
    pool.vaultringGUID = catalog.identity.vaultringID;
    storage::MachineStatus mine;
    mine.name = "mine";
    mine.storageNodes = {node("own-private", catalog.identity.userID, true), node("shared", other, false),
                         node("other-private", other, true)};
    storage::MachineStatus theirs;
    theirs.name = "theirs";
    theirs.storageNodes = {node("hidden", other, true)};
    pool.machines = {mine, theirs};
    data::StorageAlertEntry alert;
    alert.id = 7;
    alert.type = static_cast<data::AlertType>(4);
    alert.date = 1000;
    alert.vaultringID = pool.vaultringGUID;
    pool.alerts = {alert};
    storage::Status status;
    status.vaultrings = {pool};
    centre().storageStatusChanged(status);

    StatusDocument document;
    const std::uint32_t seen = poll({catalog.identity}, document);
    ASSERT_EQ(1u, document.vaultrings.size());
    EXPECT_EQ((std::vector<std::string>{"mine/own-private", "mine/shared"}), nodeNames(document.vaultrings[0]));
    ASSERT_EQ(1u, document.alerts.size());
    EXPECT_TRUE(document.alerts[0].fromStorage);
    EXPECT_TRUE(document.otherVaultrings.empty());

    // Raises the version without touching the pool, so the poll from the seen version has
    // something to answer, and the pool it already received is named by its id.
    centre().alertsChanged();
    StatusDocument later;
    manager->getStatus(seen, {catalog.identity}, later);
    EXPECT_EQ(std::vector<VaultRingID>{catalog.identity.vaultringID}, later.otherVaultrings);

    // Dismissed after its date: gone from every later document.
    Poco::Data::Session session = catalog.session();
    // The alert arrived with the storage status but its dismissal is written to the catalog, so
    // the manager has to match the two by vaultring and alert id. The storage status is not
    // published again.
    ASSERT_TRUE(data::BackupAlertStore(&session).dismissAlert(pool.vaultringGUID.toString(), 7));
    StatusDocument dismissed;
    poll({catalog.identity}, dismissed);
    EXPECT_TRUE(dismissed.alerts.empty());
}

TEST_F(StatusManagerTest, EventsAndAlertsOfTheCatalog) {
    IdentityCatalog catalog;
    Poco::Data::Session session = catalog.session();
    data::EventLogStore events(&session);
    // One event more than the document carries: 13 are stored and 12 are expected.
    for (int i = 0; i < 13; ++i)
        ASSERT_TRUE(events.addEvent(data::EventLogEntry::kJobEvent, "event %d", i));
    ASSERT_TRUE(data::BackupAlertStore(&session).addAlert("", "", "k", data::kStorageSetupAlert, "alert"));

    StatusDocument document;
    poll({catalog.identity}, document);
    ASSERT_EQ(12u, document.events.size());
    for (const auto& event : document.events)
        EXPECT_EQ(catalog.identity.vaultringID, event.vaultringID);
    ASSERT_EQ(1u, document.alerts.size());
    EXPECT_EQ("alert", document.alerts[0].text);
    EXPECT_EQ(catalog.identity.vaultringID, document.alerts[0].vaultringID);
    EXPECT_FALSE(document.alerts[0].fromStorage);

    // Without a session only type 4 alerts are given, and nothing else.
    storage::Status status;
    storage::VaultringStatus pool;
    pool.vaultringGUID = catalog.identity.vaultringID;
    data::StorageAlertEntry forEveryone;
    forEveryone.id = 1;
    forEveryone.type = static_cast<data::AlertType>(4);
    // A copy that differs only in id and type, so the type alone decides which of the two is given
    // without a session.
    data::StorageAlertEntry other = forEveryone;
    other.id = 2;
    other.type = data::kStorageNodeAlert;
    pool.alerts = {forEveryone, other};
    status.vaultrings = {pool};
    centre().storageStatusChanged(status);
    BackupJobStatus running = report("p", backup::kJobRunning);
    // Gives the manager a job to withhold; without it the empty job list below would prove
    // nothing. The events stored above serve the same purpose for the event list.
    centre().backupJobStatusChanged(catalog.identity, running);
    StatusDocument anonymous;
    EXPECT_GT(manager->getStatus(0, {}, anonymous), 1u);
    ASSERT_EQ(1u, anonymous.alerts.size());
    EXPECT_EQ(1, anonymous.alerts[0].id);
    EXPECT_TRUE(anonymous.vaultrings.empty());
    EXPECT_TRUE(anonymous.backupJobs.empty());
    EXPECT_TRUE(anonymous.events.empty());
}

// The poll starts after the stop and names the current version, which on a running manager would
// wait up to 10 s. The version is also expected to be the one read before the stop.
TEST_F(StatusManagerTest, AfterStopACurrentPollReturnsAtOnce) {
    auto longManager = startedManager(kLongPollLimit);
    const std::uint32_t version = longManager->currentVersion();
    longManager->stop();
    StatusDocument document;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(version, longManager->getStatus(version, {}, document));
    EXPECT_LT(std::chrono::steady_clock::now() - started, kLongPollLimit / 2);
}

TEST_F(StatusManagerTest, APlanSignalInitialisesAnIdentityWhoseCatalogCameLater) {
    const VaultRingID pool = newVaultRingID();
    const UserID user = newUserID();
    // Put together by hand from the ids the catalog is created with later, so the failed poll and
    // the later signal concern the same identity.
    const VRIdentifier early(pool, user, getMachineID());
    StatusDocument document;
    EXPECT_THROW(manager->getStatus(0, {early}, document), Poco::NullPointerException);

    IdentityCatalog catalog(pool, user);
    // If the two differed, the rest would test an identity the manager had never been asked about.
    ASSERT_EQ(early, catalog.identity);
    const std::string plan = catalog.addPlan("Later");
    catalog.setSchedule(plan, data::ScheduleEntry::kInterval, {60});
    // Read after the failed poll, so the rise checked below comes from the plan signal.
    const std::uint32_t before = manager->currentVersion();
    // Slots run on the thread that sends the signal, so sending it from another thread lets the
    // test put a time limit on the slot. Once the future is ready the slot has returned and the
    // version can be compared.
    auto signal = std::async(std::launch::async, [&] { centre().backupPlanCreated(catalog.identity, plan); });
    ASSERT_EQ(std::future_status::ready, signal.wait_for(10s)) << "the plan slot hangs";
    EXPECT_GT(manager->currentVersion(), before);
    poll({catalog.identity}, document);
    ASSERT_NE(nullptr, recordOf(document, plan));
    EXPECT_EQ(backup::kJobScheduled, recordOf(document, plan)->status);
}

} // namespace
} // namespace zarv::test
