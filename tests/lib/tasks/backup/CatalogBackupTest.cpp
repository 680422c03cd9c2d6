/*
 * Drives a catalog backup from the dirty mark to the chunk stored at the service double. A
 * BackupDatabases object arms starts on a fake clock, runStart fires one by hand and waits for its
 * task, and the tests then inspect the recorded PUT requests and decode a body back into a SQLite
 * file. The checker connects to the dirty signal in its first run(), so a test that skips run()
 * has to call scheduleBackup itself. The failure tests check that the catalog stays dirty and that
 * a following check arms it again. Dirty marks, TMPDIR and the temporary file maker outlive a
 * single test, so they are reset.
 */
#include "../BrokenCatalog.h"
#include "WaitUntil.h"
#include "FakeSchedulingClock.h"
#include "IdentityCatalog.h"
#include "MaintenanceTaskFixture.h"

#include "datastore/BackupDatabaseState.h"
#include "tasks/backup/BackupDatabaseTask.h"
#include "tasks/backup/BackupDatabases.h"
#include "usermgmt/MetaChunkCodec.h"
#include "utils/Folders.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zarv::test {
namespace {

using namespace backup::tasks;
using namespace std::chrono_literals;

std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    if (!Poco::File(folder).exists())
        return names;
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it)
        names.insert(it.name());
    return names;
}

// A catalog of the double's pool with the fake clock; every test ends with
// no file left in the agent's temporary folder nor in the system's.
class CatalogBackup : public MaintenanceTaskFixture {
protected:
    // TMPDIR points to a new folder of this test alone, so a file found there at the end can only
    // come from this test. The clock gets a fixed instant, which lets tests compare scheduled
    // times exactly.
    CatalogBackup() {
        systemTemp_ = CatalogTestProcess::folders->root() + "/system-tmp-" + createRandomUuidString() + "/";
        Poco::File(systemTemp_).createDirectories();
        ::setenv("TMPDIR", systemTemp_.c_str(), 1);
        clock->setNow(Poco::DateTime(2026, 6, 10, 9, 30).timestamp());
        cleanRegisteredCatalogs();
    }

    // Catalogs of earlier tests in this process are clean: checks see only this test's.
    static void cleanRegisteredCatalogs() {
        for (const VRIdentifier& other : registeredIdentities())
            data::clearBackupDatabaseDirty(other);
    }

    // Locals of the test body, tasks included, are already destroyed here, while the members
    // checker and clock still exist. A file that a finished task failed to remove therefore shows
    // up in one of the two listings.
    ~CatalogBackup() override {
        EXPECT_EQ(std::set<std::string>{}, filesIn(getPrivateTemporaryPath()));
        EXPECT_EQ(std::set<std::string>{}, filesIn(systemTemp_));
        ::unsetenv("TMPDIR");
    }

    std::string id() const { return identity.toString(); }

    // Runs the live start of the identity and waits until its task is gone.
    void runStart(BackupDatabases& checker, const VRIdentifier& who) {
        // The start is taken from the checker and run directly instead of waiting for the clock.
        // The wait that follows matters because run() may return before the backup task is
        // destroyed. An ASSERT that fails here leaves this helper only, and the calling test goes
        // on.
        BackupDatabase::Ptr start = checker.pendingStart(who);
        ASSERT_TRUE(start);
        start->run();
        ASSERT_TRUE(waitUntil([&] { return !isDatabaseBackupActive(who); }, std::chrono::seconds(20)));
    }

    // Other requests, such as the one for the pool key, are filtered out. The result keeps the
    // order in which the requests were recorded, so index 0 is the oldest upload.
    std::vector<RecordedRequest> puts() {
        std::vector<RecordedRequest> found;
        for (const RecordedRequest& request : service->requests())
            if (request.method == "PUT")
                found.push_back(request);
        return found;
    }

    // The plan names of the catalog copy the request carried.
    std::set<std::string> planNamesIn(const RecordedRequest& put, const VRIdentifier& who) {
        // The cipher belongs to the pool and the identity together, so decoding with the wrong
        // identity is not a way to read the chunk.
        MetaChunkCodec codec(service->chunkCipher(who.vaultringID, who.toString()));
        std::istringstream encoded(put.body);
        const std::string path = CatalogTestProcess::folders->root() + "/decoded-" + createRandomUuidString();
        {
            // The inner scope closes the stream, which flushes the decoded bytes before SQLite
            // opens the same file.
            std::ofstream plain(path, std::ios::binary);
            EXPECT_TRUE(codec.decode(encoded, plain)) << codec.lastError();
        }
        std::set<std::string> names;
        {
            // The session ends with this scope, so SQLite has let go of the file before it is
            // removed.
            Poco::Data::Session copy("SQLite", path);
            std::vector<std::string> read;
            copy << "SELECT name FROM BackupPlan", Poco::Data::Keywords::into(read), Poco::Data::Keywords::now;
            names.insert(read.begin(), read.end());
        }
        Poco::File(path).remove();
        return names;
    }

    BackupDatabases::Ptr checker{new BackupDatabases};
    InstalledFakeClock clock;

private:
    std::string systemTemp_;
};

TEST_F(CatalogBackup, ChangesWithinTheDelayMoveTheStartAndItsChunkHoldsTheCatalog) {
    const Poco::Timestamp t = clock->now();
    // The calls come at t, t+10 s and t+20 s, and each later one cancels the start before it. The
    // survivor is due at t+50 s, which is 30 s after the last call and not after the first.
    for (int step = 0; step < 3; ++step) {
        checker->scheduleBackup(identity);
        clock->advance(10);
    }
    const auto scheduled = clock->scheduled();
    ASSERT_EQ(3u, scheduled.size());
    EXPECT_TRUE(scheduled[0].task->isCancelled());
    EXPECT_TRUE(scheduled[1].task->isCancelled());
    ASSERT_EQ(1u, clock->live().size());
    EXPECT_EQ(t + 50 * Poco::Timestamp::resolution(), clock->live()[0].time);
    // A period of zero means that the start fires once and does not repeat.
    EXPECT_EQ(0, clock->live()[0].period);

    // The plan is added after the start was armed and still has to be in the chunk, since the copy
    // is taken when the start runs. The checker has not run yet, so this change does not move the
    // start.
    addPlan("Documents");
    runStart(*checker, identity);
    const auto first = puts();
    ASSERT_EQ(1u, first.size());
    const RecordedRequest& put = first[0];
    EXPECT_EQ("/vrapi/storage/" + identity.vaultringID.toString() + "/" + id(), put.path);
    EXPECT_EQ("2", put.header("X-Type"));
    EXPECT_EQ("-1", put.header("X-ReplicationCount"));
    EXPECT_EQ(identity.userID.toString(), put.header("X-Owner"));
    // The signature header is 40 hexadecimal digits, a dot and the version of the chunk. The first
    // store of this catalog carries version 1, and the second one below carries version 2.
    EXPECT_TRUE(std::regex_match(put.header("X-Signature"), std::regex("[0-9a-f]{40}\\.1")))
        << put.header("X-Signature");
    EXPECT_FALSE(put.hasHeader("X-PreferredStorageLocations"));
    EXPECT_EQ(std::set<std::string>{"Documents"}, planNamesIn(put, identity));
    EXPECT_FALSE(data::isBackupDatabaseDirty(identity));
    EXPECT_TRUE(trace.hasLine("starting to store database backup for " + id()));
    EXPECT_TRUE(trace.hasLine("successfully stored database backup for " + id()));

    // The next copy: same chunk id, the next version, the new rows.
    addPlan("Pictures");
    // Needs an explicit call, because no run() has connected the checker to the dirty signal in
    // this test.
    checker->scheduleBackup(identity);
    runStart(*checker, identity);
    const auto both = puts();
    ASSERT_EQ(2u, both.size());
    EXPECT_EQ(put.path, both[1].path);
    EXPECT_TRUE(std::regex_match(both[1].header("X-Signature"), std::regex("[0-9a-f]{40}\\.2")));
    EXPECT_EQ((std::set<std::string>{"Documents", "Pictures"}), planNamesIn(both[1], identity));
}

// Both identities share one pool, so the two paths differ in the last part alone. The owner header
// has to follow the identity as well.
TEST_F(CatalogBackup, TwoIdentitiesAreStoredUnderTheirOwnIds) {
    IdentityCatalog other(identity.vaultringID);
    for (const VRIdentifier& who : {identity, other.identity}) {
        checker->scheduleBackup(who);
        runStart(*checker, who);
    }
    const auto sent = puts();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ("/vrapi/storage/" + identity.vaultringID.toString() + "/" + id(), sent[0].path);
    EXPECT_EQ("/vrapi/storage/" + identity.vaultringID.toString() + "/" + other.identity.toString(), sent[1].path);
    EXPECT_EQ(other.identity.userID.toString(), sent[1].header("X-Owner"));
}

TEST_F(CatalogBackup, WhileItsTaskExistsNothingIsArmedAndNoSecondTaskIsMade) {
    {
        // The existence of the task object marks the identity as active, not its run: run() is
        // never called here. While the object lives, a second one for the same identity throws and
        // scheduleBackup arms nothing. Leaving the block destroys it and lifts both restrictions.
        auto task = boost::make_shared<BackupDatabaseTask>(identity);
        EXPECT_EQ(Task::DatabaseBackup, task->type());
        EXPECT_EQ("", task->name());
        EXPECT_TRUE(isDatabaseBackupActive(identity));
        EXPECT_THROW(boost::make_shared<BackupDatabaseTask>(identity), Poco::AssertionViolationException);
        checker->scheduleBackup(identity);
        EXPECT_TRUE(clock->scheduled().empty());
    }
    EXPECT_FALSE(isDatabaseBackupActive(identity));
    checker->scheduleBackup(identity);
    EXPECT_EQ(1u, clock->live().size());
}

TEST_F(CatalogBackup, ThePeriodicCheckArmsDirtyCatalogsOnceAndFollowsChanges) {
    IdentityCatalog clean(identity.vaultringID);
    // This catalog was created after the fixture had cleaned the registered ones, so its mark is
    // cleared here explicitly.
    ASSERT_TRUE(data::clearBackupDatabaseDirty(clean.identity));
    ASSERT_TRUE(data::markBackupDatabaseDirty(identity));
    checker->run();
    ASSERT_EQ(1u, clock->live().size());
    EXPECT_EQ(identity, checker->pendingStart(identity)->identity());
    EXPECT_FALSE(checker->pendingStart(clean.identity));

    // The start is still pending: skipped.
    checker->run();
    // scheduled() also keeps cancelled entries, unlike live(). A count of one therefore shows that
    // the pending start was left alone, not cancelled and replaced.
    EXPECT_EQ(1u, clock->scheduled().size());

    // The first run connected the slot: a change arms the clean catalog's start.
    clean.addPlan("new");
    ASSERT_EQ(2u, clock->live().size());
    EXPECT_TRUE(checker->pendingStart(clean.identity));
}

TEST_F(CatalogBackup, ABrokenCatalogDoesNotKeepTheOthersFromTheirCopies) {
    for (const CatalogBreak how : {CatalogBreak::FileRemoved, CatalogBreak::RandomBytes}) {
        for (std::size_t position = 0; position < 3; ++position) {
            SCOPED_TRACE(std::string(describe(how)) + ", position " + std::to_string(position));
            std::vector<std::unique_ptr<IdentityCatalog>> catalogs;
            for (int n = 0; n < 3; ++n)
                catalogs.push_back(std::make_unique<IdentityCatalog>(identity.vaultringID));
            std::vector<VRIdentifier> three;
            // Sorts the three catalogs into the order in which registeredIdentities lists them,
            // which need not be the order of creation. That way position places the broken one
            // first, in the middle or last in that listing.
            for (const VRIdentifier& listed : registeredIdentities())
                for (const auto& catalog : catalogs)
                    if (catalog->identity == listed)
                        three.push_back(listed);
            ASSERT_EQ(3u, three.size());
            // Creating catalogs may leave marks behind, so all are cleaned before the two healthy
            // ones are marked. The count of live starts then depends on those two alone.
            cleanRegisteredCatalogs();
            const BrokenCatalog broken(three[position], how);
            std::vector<VRIdentifier> healthy;
            for (const VRIdentifier& who : three)
                if (!(who == broken.identity)) {
                    ASSERT_TRUE(data::markBackupDatabaseDirty(who));
                    healthy.push_back(who);
                }

            clock->clearRecords();
            BackupDatabases::Ptr check(new BackupDatabases);
            // The double keeps the uploads of all six rounds, so this round's uploads are those
            // from this index on.
            const std::size_t sentBefore = puts().size();
            check->run();
            // Two starts, one for each healthy catalog: the broken one neither gets a start nor
            // ends the check early.
            EXPECT_EQ(2u, clock->live().size());
            for (const VRIdentifier& who : healthy)
                runStart(*check, who);
            std::set<std::string> stored;
            for (std::size_t n = sentBefore; n < puts().size(); ++n)
                stored.insert(puts()[n].path);
            std::set<std::string> expected;
            for (const VRIdentifier& who : healthy)
                expected.insert("/vrapi/storage/" + identity.vaultringID.toString() + "/" + who.toString());
            EXPECT_EQ(expected, stored);
        }
    }
}

// Writes to the catalog as soon as the encoded chunk's file is created, i.e.
// after the copy was taken and while the task runs.
class WriteAfterTheCopy {
public:
    // The watch is in place before the constructor returns, so a chunk file created by a run that
    // starts afterwards cannot be missed, even if the thread has not yet reached poll().
    explicit WriteAfterTheCopy(std::function<void()> write) {
        fd_ = ::inotify_init1(IN_CLOEXEC);
        ::inotify_add_watch(fd_, getPrivateTemporaryPath().c_str(), IN_CREATE);
        thread_ = std::thread([this, write = std::move(write)] {
            // The kernel writes inotify_event records into this buffer, so it must have their
            // alignment for the cast below.
            alignas(inotify_event) char buffer[4096];
            for (;;) {
                pollfd ready{fd_, POLLIN, 0};
                // The wait ends after 20 seconds without an event, so the join in the destructor
                // does not hang when no chunk file is created.
                if (::poll(&ready, 1, 20000) <= 0)
                    return;
                const ssize_t length = ::read(fd_, buffer, sizeof buffer);
                if (length <= 0)
                    return;
                for (ssize_t offset = 0; offset < length;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                    if (event->len && std::string(event->name).rfind("chunk-", 0) == 0) {
                        write();
                        return;
                    }
                    // Records have variable length: a fixed header followed by len bytes of name,
                    // padding included. One read can deliver several, so the offset moves by both
                    // parts.
                    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
        });
    }
    // Joining first ensures that the thread no longer uses the descriptor when it is closed. It
    // also means that a write in progress is complete once the object is gone.
    ~WriteAfterTheCopy() {
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_ = -1;
    std::thread thread_;
};

TEST_F(CatalogBackup, AChangeDuringTheRunLeavesTheCatalogDirtyForTheNextCheck) {
    checker->run(); // connects the slot
    addPlan("before");
    ASSERT_EQ(1u, clock->live().size());
    {
        // Declared before the run so that it is watching when the chunk file appears. The end of
        // the block joins its thread, so the second plan is written before the checks below.
        WriteAfterTheCopy writer([this] { addPlan("during"); });
        runStart(*checker, identity);
    }
    ASSERT_EQ(1u, puts().size());
    // The upload holds the state at the time of the copy. The later plan is missing from it, which
    // is why the dirty mark has to survive a successful store.
    EXPECT_EQ(std::set<std::string>{"before"}, planNamesIn(puts()[0], identity));
    EXPECT_TRUE(data::isBackupDatabaseDirty(identity));
    // Armed again: by the change itself when the task was gone by then, else by the check.
    checker->run();
    BackupDatabase::Ptr next = checker->pendingStart(identity);
    ASSERT_TRUE(next);
    // A start that has not run and is not cancelled is a new one, not the one fired above.
    EXPECT_FALSE(next->hasRun());
    EXPECT_FALSE(next->isCancelled());
}

TEST_F(CatalogBackup, AFailedEncodeOrUploadLeavesTheCatalogDirtyAndIsArmedAgain) {
    // While the failure is marked both temporary files exist, readable by the user only.
    std::vector<std::vector<mode_t>> modesAtFailure;
    auto center = getBackupNotificationCenter();
    // The slot runs inside the signal, so it lists the folder at the very moment the catalog is
    // marked dirty, before the failing task can remove its files.
    boost::signals2::scoped_connection watch = center->databaseDirty.connect([&](const VRIdentifier&) {
        std::vector<mode_t> modes;
        for (const std::string& name : filesIn(getPrivateTemporaryPath())) {
            struct stat status {};
            ::stat((getPrivateTemporaryPath() + name).c_str(), &status);
            // The mask drops the file type and keeps the permission bits, so a regular file with
            // mode 0600 compares equal to 0600.
            modes.push_back(status.st_mode & 07777);
        }
        modesAtFailure.push_back(modes);
    });
    const std::string pool = identity.vaultringID.toString();
    struct Case {
        const char* what;
        std::vector<ScriptedReply> replies;
        std::string error;
    };
    // The first case fails when the key is fetched, so one reply is enough. The second must first
    // serve a valid key, otherwise the upload that it refuses would never be sent.
    const Case cases[] = {
        {"refused pool key", {ScriptedReply::jsonError(403, "no key for you")}, "Failed to retrieve cipher key - "},
        {"refused upload",
         {service->poolKeyReply(identity.vaultringID), ScriptedReply::jsonError(507, "storage full")},
         "unable to store database backup for " + id() + " - storage full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        addPlan(c.what);
        ASSERT_TRUE(data::isBackupDatabaseDirty(identity));
        // addPlan raised the dirty signal too, so its record is dropped and what remains comes
        // from the failed run.
        modesAtFailure.clear();
        for (const ScriptedReply& reply : c.replies)
            service->scriptReply(reply);
        auto task = boost::make_shared<BackupDatabaseTask>(identity);
        task->run();
        ASSERT_TRUE(task->lastException());
        // A position of 0 means that the message begins with the expected text; whatever follows
        // it is not compared.
        EXPECT_EQ(0u, task->lastException()->message().find(c.error)) << task->lastException()->message();
        EXPECT_EQ(Task::Finished, task->state());
        EXPECT_TRUE(data::isBackupDatabaseDirty(identity));
        // One inner list with two entries: the catalog was marked once during the run, with two
        // files present.
        EXPECT_EQ((std::vector<std::vector<mode_t>>{{0600, 0600}}), modesAtFailure);
        // The identity counts as active while the task object lives, and the next check would then
        // arm nothing.
        task.reset();
        clock->clearRecords();
        BackupDatabases::Ptr nextCheck(new BackupDatabases);
        nextCheck->run();
        EXPECT_EQ(1u, clock->live().size());
    }
    EXPECT_EQ(1u, puts().size()); // only the refused upload reached the double
}

TEST_F(CatalogBackup, AChunkFileThatCannotBeMadeLeavesTheCatalogDirty) {
    addPlan("changed");
    ASSERT_TRUE(data::isBackupDatabaseDirty(identity));
    // Fails for the chunk file alone. Other prefixes still get a real file, so the task gets past
    // those before it fails.
    setTemporaryFileMakerForTesting([](const std::string& folder, const std::string& prefix) {
        if (prefix == "chunk-")
            throw Poco::FileException("no free inode", folder + prefix);
        return std::make_unique<ExclusiveTemporaryFile>(folder, prefix);
    });
    auto task = boost::make_shared<BackupDatabaseTask>(identity);
    task->run();
    // Restored before the first ASSERT, since a failing ASSERT leaves the test at once and the
    // throwing maker would stay for later tests.
    setTemporaryFileMakerForTesting(nullptr);
    ASSERT_TRUE(task->lastException());
    EXPECT_EQ(Task::Finished, task->state());
    EXPECT_TRUE(data::isBackupDatabaseDirty(identity));
    EXPECT_TRUE(puts().empty());
    task.reset();
    checker->run();
    EXPECT_EQ(1u, clock->live().size());
    EXPECT_TRUE(checker->pendingStart(identity));
}

TEST_F(CatalogBackup, AFailedCopyIsLoggedAndThrown) {
    // The user id is new, so this identity has no catalog that could be copied.
    const VRIdentifier noCatalog(identity.vaultringID, newUserID(), identity.machineID);
    auto task = boost::make_shared<BackupDatabaseTask>(noCatalog);
    task->run();
    ASSERT_TRUE(task->lastException());
    EXPECT_EQ("failed to backup database", task->lastException()->message());
    EXPECT_TRUE(trace.hasLine("attempt to backup database for " + noCatalog.toString() + " failed."));
    EXPECT_TRUE(puts().empty());
}

TEST_F(CatalogBackup, OnceTheCheckIsGoneChangesReachNothing) {
    auto center = getBackupNotificationCenter();
    // The count is compared with this starting value because other parts of the process may hold
    // slots of their own.
    const std::size_t slots = center->databaseDirty.num_slots();
    checker->run();
    EXPECT_EQ(slots + 1, center->databaseDirty.num_slots());
    // Dropping the fixture's pointer destroys the checker and has to disconnect its slot.
    // Otherwise the change below would still call into it.
    checker.reset();
    EXPECT_EQ(slots, center->databaseDirty.num_slots());
    addPlan("after");
    EXPECT_TRUE(clock->scheduled().empty());
}

TEST_F(CatalogBackup, ScheduleArmsTheCheckOnTheTimer) {
    BackupDatabases::schedule();
    const auto scheduled = clock->scheduled();
    ASSERT_EQ(1u, scheduled.size());
    // The first check is due at once and then repeats every 300000 ms, that is every five minutes.
    EXPECT_EQ(clock->now(), scheduled[0].time);
    EXPECT_EQ(300000, scheduled[0].period);
    clock->setTimerPresent(false);
    try {
        BackupDatabases::schedule();
        // Reached only if schedule() returns normally; without it a missing exception would go
        // unnoticed.
        ADD_FAILURE() << "scheduled without a timer";
    } catch (const Poco::Exception& e) {
        EXPECT_EQ("missing timer", e.message());
    }
}

} // namespace
} // namespace zarv::test
