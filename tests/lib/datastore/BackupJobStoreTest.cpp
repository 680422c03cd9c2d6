/*
 * Exercises the store of backup jobs: which files a new job lists, how jobs are found, updated and
 * deleted, and how activity is summed by day. The tests mostly put rows in place with direct SQL
 * or the fixture's helpers, call one BackupJobStore method on the same session, and then read the
 * tables back. A job's work list lives in BackupJobFiles, apart from its BackupJob row, so several
 * tests count both. The last two tests cover the upgrade from the first schema version and the way
 * large writes spill into the write-ahead log before they commit.
 */
#include "FileCatalogFixture.h"
#include "datastore/BackupJobStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/SchemaVersion.h"

#include "sqliteutils/SqliteHandle.h"

#include <Poco/Timespan.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>

#include <algorithm>
#include <list>
#include <map>
#include <set>

using namespace Poco::Data::Keywords;
using zarv::data::BackupActivityDay;
using zarv::data::BackupJob;
using zarv::data::BackupJobFile;
using zarv::data::BackupJobStore;
using zarv::data::FileInfo;

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

// Adds helpers that put jobs, work-list rows and files straight into the tables, so that a test
// can set up states the store itself would not leave behind, such as several jobs for one plan.
class BackupJobStoreTest : public zarv::test::FileCatalogFixture {
protected:
    // A job row written as it is (createJob would replace the plan's others).
    void insertJob(const std::string& id, const std::string& plan, int status, const Poco::DateTime& start) {
        session << "INSERT INTO BackupJob(jobID, backupPlanGUID, status, startTime, endTime) VALUES(?, ?, ?, ?, ?)",
            bind(id), bind(plan), bind(status), bind(zarv::data::dbDate(start)), bind(zarv::data::dbDate(start)), now;
    }

    // Neither id needs a row of its own: some tests pass file ids that name no stored file.
    void insertJobFile(const std::string& job, const std::string& file) {
        session << "INSERT INTO BackupJobFiles(jobID, fileInfoGUID, status) VALUES(?, ?, 2)", bind(job), bind(file),
            now;
    }

    // A failure is recorded but does not end the test, so the job comes back in either case.
    BackupJob createJob(BackupJobStore& jobs, const std::string& plan) {
        BackupJob job;
        job.backupPlanGUID = plan;
        EXPECT_TRUE(jobs.createJob(plan, job)) << jobs.getLastError();
        return job;
    }

    // With skippedForSize the file gets a version 1 whose skipState is 1. A test that wants the
    // skip superseded adds a version 2 itself.
    FileInfo addFile(const std::string& plan, const std::string& path, bool changed, std::int64_t size,
                     bool skippedForSize = false, FileInfo::Types type = FileInfo::File) {
        FileInfo info = makeFile(plan, path, type);
        info.hasChanged = changed;
        info.latestFileSize = size;
        info = store(info);
        if (skippedForSize) {
            // The newest stored version was skipped for its size.
            session << "INSERT INTO StoredFileVersion(fileInfoGUID, status, state, origDateStored, versionDate, "
                       "versionNumber, size, replicationCount, replicationCountActual, skipState) "
                       "VALUES(?, 1, 0, 0, 0, 1, 0, 0, 0, 1)",
                bind(info.fileInfoGUID), now;
        }
        return info;
    }

    // Returns a set, which hides a file listed twice; tests that care about duplicates count the
    // rows as well.
    std::set<std::string> workList(const BackupJob& job, int status = BackupJobFile::kPending) {
        std::list<BackupJobFile> files;
        BackupJobStore jobs(&session);
        EXPECT_TRUE(jobs.getJobFiles(job, files)) << jobs.getLastError();
        std::set<std::string> guids;
        for (const BackupJobFile& file : files) {
            EXPECT_EQ(job.jobID, file.jobID);
            if (file.status == status)
                guids.insert(file.fileInfoGUID);
        }
        return guids;
    }

    // Keeps the list's order, so comparisons through it also check the sorting.
    static std::vector<std::string> ids(const std::list<BackupJob>& jobs) {
        std::vector<std::string> result;
        for (const BackupJob& job : jobs)
            result.push_back(job.jobID);
        return result;
    }

    Poco::DateTime at(int day, int hour) { return Poco::DateTime(2026, 3, day, hour, 0, 0); }
};

TEST_F(BackupJobStoreTest, CreateJobReplacesThePlansJobsAndListsTheFilesThatNeedABackup) {
    // The 5 acts as the plan's size limit in the cases below: a skipped file of 1 MiB now fits,
    // one of 10 MiB still does not.
    addPlan("P", "plan", 5);
    addPlan("Q", "other plan", 5);
    const FileInfo changed = addFile("P", "C:\\a", true, 10);
    // A changed file is listed whatever its size, even at 50 MiB.
    const FileInfo changedTooBig = addFile("P", "C:\\big", true, 50 * kMiB);
    // Unchanged, but its newest version was skipped for its size and the file is now within the
    // limit, so it needs a backup after all. The next file is in the same state but still too
    // large and stays out.
    const FileInfo skippedNowFits = addFile("P", "C:\\fits", false, 1 * kMiB, true);
    addFile("P", "C:\\still-too-big", false, 10 * kMiB, true);
    addFile("P", "C:\\unchanged", false, 10);
    // A changed folder is left out of the work list, while a changed symbolic link is listed.
    addFile("P", "C:\\folder", true, 0, false, FileInfo::Folder);
    const FileInfo changedLink = addFile("P", "C:\\link", true, 0, false, FileInfo::SymbolicLink);
    const FileInfo otherPlans = addFile("Q", "C:\\q", true, 10);
    addFile("Q", "C:\\q-skipped", false, 1 * kMiB, true);
    // Meets both conditions, changed and skipped, and must still be listed only once.
    const FileInfo changedAndSkipped = addFile("P", "C:\\changed-and-skipped", true, 1 * kMiB, true);
    const FileInfo storedSinceSkipped = addFile("P", "C:\\stored-since", false, 1 * kMiB, true);
    // Version 2 was not skipped and is newer than the skipped version 1, so the old skip no longer
    // counts and the file stays out.
    session << "INSERT INTO StoredFileVersion(fileInfoGUID, status, state, origDateStored, versionDate, versionNumber, "
               "size, replicationCount, replicationCountActual, skipState) VALUES(?, 2, 0, 0, 0, 2, 0, 0, 0, 0)",
        bind(storedSinceSkipped.fileInfoGUID), now;
    // Both of P's jobs must go, the complete one and the running one, while Q's job must survive.
    insertJob("old-1", "P", BackupJob::kComplete, at(1, 10));
    insertJob("old-2", "P", BackupJob::kRunning, at(2, 10));
    insertJob("q-job", "Q", BackupJob::kNew, at(2, 10));
    insertJobFile("old-1", changed.fileInfoGUID);
    insertJobFile("q-job", otherPlans.fileInfoGUID);

    BackupJobStore jobs(&session);
    BackupJob job;
    job.backupPlanGUID = "P";
    job.status = BackupJob::kRunning;
    ASSERT_TRUE(jobs.createJob("P", job)) << jobs.getLastError();

    EXPECT_TRUE(job.isValid());
    // The store fills in the id, a GUID in its 36-character text form, and keeps the status the
    // caller set.
    EXPECT_EQ(36u, job.jobID.size());
    EXPECT_EQ(BackupJob::kRunning, job.status);
    std::list<BackupJob> planJobs;
    ASSERT_TRUE(jobs.getJobsForPlan("P", planJobs));
    EXPECT_EQ(std::vector<std::string>{job.jobID}, ids(planJobs));
    EXPECT_EQ(1, count("BackupJob", "jobID = 'q-job'"));
    EXPECT_EQ((std::set<std::string>{changed.fileInfoGUID, changedTooBig.fileInfoGUID, skippedNowFits.fileInfoGUID,
                                     changedLink.fileInfoGUID, changedAndSkipped.fileInfoGUID}),
              workList(job));
    // workList would hide duplicates, so the rows are counted too: five files, five rows.
    EXPECT_EQ(5, count("BackupJobFiles", "jobID = '" + job.jobID + "'"));
    // The file store's list of changed files is the same filter's.
    zarv::data::FileInfoStore files(&session);
    std::list<FileInfo> changedFiles;
    ASSERT_TRUE(files.getChangedFiles("P", changedFiles)) << files.getLastError();
    // A multiset, so that a file returned twice makes the comparison fail.
    std::multiset<std::string> listed;
    for (const FileInfo& file : changedFiles)
        listed.insert(file.fileInfoGUID);
    const std::set<std::string> expected = workList(job);
    EXPECT_EQ(std::multiset<std::string>(expected.begin(), expected.end()), listed);
    // The replaced jobs' work lists stay behind.
    EXPECT_EQ(1, count("BackupJobFiles", "jobID = 'old-1'"));
}

TEST_F(BackupJobStoreTest, AFailedCreateJobKeepsThePlansJobs) {
    addPlan("P", "plan");
    addFile("P", "C:\\a", true, 10);
    insertJob("old", "P", BackupJob::kNew, at(1, 10));
    session << "DROP TABLE StoredFileVersion", now; // the work-list query cannot run

    BackupJobStore jobs(&session);
    BackupJob job;
    job.backupPlanGUID = "P";
    EXPECT_FALSE(jobs.createJob("P", job));
    EXPECT_FALSE(jobs.getLastError().empty());
    // The first count shows that the old job survived, the second that no new one was left beside
    // it. The old jobs' removal and the new list must succeed or fail together, or the plan would
    // end up without a job.
    EXPECT_EQ(1, count("BackupJob", "jobID = 'old'"));
    EXPECT_EQ(1, count("BackupJob"));
}

TEST_F(BackupJobStoreTest, GetJobOfAnAbsentIdSucceedsInvalidAndOfADuplicatedIdFails) {
    BackupJobStore jobs(&session);
    BackupJob job;
    // An absent id is no error, so callers must check isValid as well as the result.
    EXPECT_TRUE(jobs.getJob("no such job", job));
    EXPECT_FALSE(job.isValid());

    // The table accepts two rows with one jobID, so it is the read that has to notice the
    // duplicate.
    insertJob("twice", "P", BackupJob::kNew, at(1, 10));
    insertJob("twice", "P", BackupJob::kNew, at(1, 11));
    EXPECT_FALSE(jobs.getJob("twice", job));
    EXPECT_FALSE(job.isValid());
}

TEST_F(BackupJobStoreTest, UnfinishedJobsComeOldestFirstAndCompletedOnesCanBeDeleted) {
    // Inserted out of order on purpose: "new" starts on day 2 and must come before "running" on
    // day 3. The earliest unfinished job belongs to Q and must not be taken for P's first.
    insertJob("running", "P", BackupJob::kRunning, at(3, 10));
    insertJob("done", "P", BackupJob::kComplete, at(1, 10));
    insertJob("new", "P", BackupJob::kNew, at(2, 10));
    insertJob("other", "Q", BackupJob::kNew, at(1, 9));
    insertJobFile("done", "file");
    BackupJobStore jobs(&session);

    std::list<BackupJob> unfinished;
    ASSERT_TRUE(jobs.getJobsForPlanExceptStatus("P", unfinished));
    EXPECT_EQ((std::vector<std::string>{"new", "running"}), ids(unfinished));
    BackupJob first;
    ASSERT_TRUE(jobs.getFirstJobForPlanExceptStatus("P", first));
    EXPECT_EQ("new", first.jobID);
    EXPECT_TRUE(first.isValid());
    EXPECT_EQ(at(2, 10), first.startTime);

    // The job's work list goes with it: the only BackupJobFiles row belonged to "done". This
    // differs from createJob, which leaves the lists of the jobs it replaces.
    ASSERT_TRUE(jobs.deleteCompletedJobs()) << jobs.getLastError();
    std::list<BackupJob> left;
    ASSERT_TRUE(jobs.getAllJobs(left));
    EXPECT_EQ(3u, left.size());
    EXPECT_EQ(0, count("BackupJob", "jobID = 'done'"));
    EXPECT_EQ(0, count("BackupJobFiles"));
}

TEST_F(BackupJobStoreTest, UpdateJobWritesAndRereadsTheJob) {
    addPlan("P", "plan");
    BackupJobStore jobs(&session);
    BackupJob job;
    job.backupPlanGUID = "P";
    ASSERT_TRUE(jobs.createJob("P", job));
    job.status = BackupJob::kComplete;
    job.endTime = at(5, 12);
    ASSERT_TRUE(jobs.updateJob(job)) << jobs.getLastError();

    BackupJob reread;
    ASSERT_TRUE(jobs.getJob(job.jobID, reread));
    EXPECT_EQ(job, reread);
    // Status and end time are checked on their own so that the test does not depend on the job's
    // equality covering them.
    EXPECT_EQ(BackupJob::kComplete, reread.status);
    EXPECT_EQ(at(5, 12), reread.endTime);
}

TEST_F(BackupJobStoreTest, JobFileStatusAndJobSizeInWholeKilobytes) {
    addPlan("P", "plan");
    const FileInfo a = addFile("P", "C:\\a", true, 1000);
    const FileInfo b = addFile("P", "C:\\b", true, 535);
    BackupJobStore jobs(&session);
    const BackupJob job = createJob(jobs, "P");

    Poco::Int64 kilobytes = -1;
    ASSERT_TRUE(jobs.getJobSize(job, kilobytes));
    // 1535 / 1024 is just under 1.5, so the size is cut to 1, where rounding up would give 2.
    EXPECT_EQ(1, kilobytes); // 1535 bytes
    // A job without files has size 0 and is no failure. As kilobytes still holds 1 from the call
    // before, the 0 must really have been written.
    BackupJob empty;
    empty.jobID = "no files";
    ASSERT_TRUE(jobs.getJobSize(empty, kilobytes));
    EXPECT_EQ(0, kilobytes);

    BackupJobFile done;
    done.jobID = job.jobID;
    done.fileInfoGUID = a.fileInfoGUID;
    done.status = BackupJobFile::kDone;
    ASSERT_TRUE(jobs.setJobFileStatus(done)) << jobs.getLastError();
    // Only the row with both the job and the file id changes; b stays pending.
    EXPECT_EQ(std::set<std::string>{a.fileInfoGUID}, workList(job, BackupJobFile::kDone));
    EXPECT_EQ(std::set<std::string>{b.fileInfoGUID}, workList(job, BackupJobFile::kPending));
}

// The compact list gives each row as stored: GUIDs of either case kept as
// their bytes, any other id as its text, statuses outside the four as well;
// a read replaces its rows, a failed one leaves them.
TEST_F(BackupJobStoreTest, CompactWorkListGivesTheRowsAsStoredAndAFailedReadKeepsThem) {
    addPlan("P", "plan");
    insertJob("J", "P", BackupJob::kRunning, at(1, 1));
    insertJob("K", "P", BackupJob::kNew, at(2, 1));
    // The three GUIDs with equal digits differ only in case, so a reader that folded case would
    // return the wrong text or merge them. The two after them miss the GUID form by one character,
    // a g and a +, and must come back as plain text.
    const std::map<std::string, int> stored = {{"", 2},
                                               {"a", 0},
                                               {std::string(200, 'x'), 3},
                                               {"7f0c2b9e-3d1a-4c55-9b2e-1f6a8d4c0e17", 1},
                                               {"7F0C2B9E-3D1A-4C55-9B2E-1F6A8D4C0E17", 2},
                                               {"7F0c2b9e-3d1a-4c55-9b2e-1f6a8d4c0e17", 2},
                                               {"7g0c2b9e-3d1a-4c55-9b2e-1f6a8d4c0e17", 7},
                                               {"7f0c2b9e+3d1a-4c55-9b2e-1f6a8d4c0e17", -1},
                                               {"00000000-0000-0000-0000-000000000000", 2}};
    for (const auto& [id, status] : stored) {
        insertJobFile("J", id);
        // insertJobFile writes a fixed status, so the wanted one is set afterwards. The file id
        // alone picks the row, as each id occurs once.
        session << "UPDATE BackupJobFiles SET status = ? WHERE fileInfoGUID = ?", bind(status), bind(id), now;
    }
    insertJobFile("K", "k");
    BackupJobStore jobs(&session);

    BackupJob job;
    job.jobID = "J";
    zarv::data::JobFileList list;
    ASSERT_TRUE(jobs.getJobFiles(job, list)) << jobs.getLastError();
    EXPECT_EQ("J", list.jobID());
    std::map<std::string, int> read;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const BackupJobFile row = list.row(i);
        EXPECT_EQ("J", row.jobID);
        EXPECT_EQ(list.fileInfoGUID(i), row.fileInfoGUID);
        EXPECT_EQ(list.status(i), row.status);
        // emplace drops a repeated id silently, which is why the sizes are compared below.
        read.emplace(row.fileInfoGUID, row.status);
    }
    EXPECT_EQ(stored, read);
    EXPECT_EQ(stored.size(), list.size());

    // The list still holds J's nine rows; reading K into the same object must leave just one.
    job.jobID = "K";
    ASSERT_TRUE(jobs.getJobFiles(job, list)) << jobs.getLastError();
    ASSERT_EQ(1u, list.size());
    // Without the table the next read fails. The list must then keep K's row together with K's id,
    // although J was asked for: a mix of the two would credit rows to the wrong job.
    session << "DROP TABLE BackupJobFiles", now;
    job.jobID = "J";
    EXPECT_FALSE(jobs.getJobFiles(job, list));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("k", list.fileInfoGUID(0));
    EXPECT_EQ("K", list.jobID());
}

TEST_F(BackupJobStoreTest, JobSizeAboveTwoTebibytesKeepsItsKilobytes) {
    addPlan("P", "plan");
    // 3 TiB is 3 << 30 kilobytes, or 3221225472, which is beyond a signed 32-bit integer; the
    // second file adds 2. A total narrowed to 32 bits anywhere on the way would come out wrong.
    addFile("P", "C:\\a", true, Poco::Int64(3) << 40);
    addFile("P", "C:\\b", true, 2048);
    BackupJobStore jobs(&session);
    Poco::Int64 kilobytes = -1;
    ASSERT_TRUE(jobs.getJobSize(createJob(jobs, "P"), kilobytes));
    EXPECT_EQ((Poco::Int64(3) << 30) + 2, kilobytes);
}

TEST_F(BackupJobStoreTest, ActivityRowsCountPerRunAndAFileCountsAtLeastOneKilobyte) {
    BackupJobStore jobs(&session);
    BackupJob job;
    job.jobID = "job";
    const Poco::DateTime start = at(4, 8);
    ASSERT_TRUE(jobs.startActivity("P", job, start));
    // Starting the same run again, with equal job and start time, must not add a second row, or
    // progress would be booked twice.
    ASSERT_TRUE(jobs.startActivity("P", job, start));
    EXPECT_EQ(1, count("BackupJobActivity", "kbBackedUp = 0 AND filesBackedUp = 0"));

    // One file of 0 KB is booked as 1 KB, no files add nothing, and 10 KB in two files add 10,
    // which makes 11 KB and 3 files.
    ASSERT_TRUE(jobs.addActivityProgress(job, start, 0, 1));
    ASSERT_TRUE(jobs.addActivityProgress(job, start, 0, 0));
    ASSERT_TRUE(jobs.addActivityProgress(job, start, 10, 2));
    EXPECT_EQ(1, count("BackupJobActivity", "kbBackedUp = 11 AND filesBackedUp = 3"));
    // The call takes no end time: it stores the current one. The check allows five seconds between
    // the two statements.
    ASSERT_TRUE(jobs.setActivityEndTime(job, start));
    EXPECT_EQ(1, count("BackupJobActivity", "endTime >= strftime('%s','now') - 5"));
}

TEST_F(BackupJobStoreTest, DailyActivityGivesOneEntryPerDayWithTheJobsThatBackedUpFiles) {
    BackupJobStore jobs(&session);
    // The ASSERTs leave only this lambda, not the test; a failed run is still reported.
    const auto run = [&](const std::string& id, const Poco::DateTime& start, std::int64_t kb, std::int64_t files) {
        BackupJob job;
        job.jobID = id;
        ASSERT_TRUE(jobs.startActivity("P", job, start));
        ASSERT_TRUE(jobs.addActivityProgress(job, start, kb, files));
    };
    // Noon UTC keeps each run on its own local day in every time zone.
    run("a", at(10, 12), 100, 4);
    run("a", at(10, 12) + Poco::Timespan(0, 0, 1, 0, 0), 5, 1); // a second run of a on the same day
    run("b", at(10, 12) + Poco::Timespan(0, 0, 2, 0, 0), 7, 2);
    run("c", at(11, 12), 30, 3);
    // Falls within the range but backed up no files, so day 11 must show c alone.
    run("d", at(11, 12) + Poco::Timespan(0, 0, 1, 0, 0), 0, 0);
    run("e", at(20, 12), 1, 1); // outside the range

    std::list<BackupActivityDay> days(1); // replaced, not appended to
    ASSERT_TRUE(jobs.getDailyActivity(at(9, 12), at(12, 12), days)) << jobs.getLastError();
    ASSERT_EQ(2u, days.size());
    using Pairs = std::list<std::pair<Poco::Int64, Poco::Int64>>;
    // Each pair is one job's kilobytes and files for the day. Job a's two runs are added up, 100 +
    // 5 and 4 + 1, while b stays separate.
    EXPECT_EQ((Pairs{{105, 5}, {7, 2}}), days.front().jobs);
    EXPECT_EQ((Pairs{{30, 3}}), days.back().jobs);
    // The exact dates depend on the local time zone, so only their difference and their
    // ten-character length are checked.
    EXPECT_NE(days.front().date, days.back().date);
    EXPECT_EQ(10u, days.front().date.size());
}

TEST_F(BackupJobStoreTest, UpgradesFromVersionOneKeepActivityAndDiscardWorkLists) {
    Poco::Data::Session old(zarv::data::kPooledSqliteConnector, zarv::test::testDatabasePath() + ".v1");
    ASSERT_TRUE(zarv::data::createSchemaVersionTable(old));
    {
        // Creates the tables and records version 1 for each, without calling initialize, which
        // would carry out the upgrades under test.
        BackupJobStore v1(&old);
        for (const std::string table : {"BackupJob", "BackupJobFiles", "BackupJobActivity"}) {
            v1.createSchema(table);
            ASSERT_TRUE(zarv::data::setSchemaVersion(1, table, old));
        }
    }
    old << "INSERT INTO BackupJobActivity VALUES('P', 'j1', 1000, 1, 1), ('P', 'j2', 5000, 2, 2)", now;
    // The same row twice, which the first version accepts. The upgrade empties this table, and the
    // last check shows that the new one refuses such a pair.
    old << "INSERT INTO BackupJobFiles VALUES('j1', 'f', 0), ('j1', 'f', 0)", now;

    BackupJobStore store(&old);
    ASSERT_TRUE(store.initialize()) << store.getLastError();

    std::vector<std::int64_t> ends;
    old << "SELECT endTime - startTime FROM BackupJobActivity", into(ends), now;
    // The old rows were inserted without an end time; the upgrade sets it 900 seconds after each
    // start, so 1000 becomes 1900 and 5000 becomes 5900.
    EXPECT_EQ((std::vector<std::int64_t>{900, 900}), ends);
    int files = -1;
    old << "SELECT COUNT(*) FROM BackupJobFiles", into(files), now;
    EXPECT_EQ(0, files);
    EXPECT_EQ(2, zarv::data::getSchemaVersion("BackupJobFiles", old));
    EXPECT_EQ(2, zarv::data::getSchemaVersion("BackupJobActivity", old));
    // The extra parentheses keep the macro from splitting the statement at its commas.
    EXPECT_THROW((old << "INSERT INTO BackupJobFiles VALUES('j', 'f', 0), ('j', 'f', 0)", now), Poco::Exception);
}

} // namespace

// A first backup's job lists every file of the plan, millions of rows: its
// creation and deletion let pages the cache cannot hold reach the log before
// their commit, where every other write of the catalog keeps them cached.
TEST_F(BackupJobStoreTest, AJobsCreationAndDeletionSpillWhatTheCacheCannotHold) {
    addPlan("P", "plan");
    const FileInfo first = addFile("P", "/home/u/f0", true, 10);
    // A one-row template: the loop gives it a new id and path and copies it back, so the other
    // columns keep valid values. With the first file that makes 4000.
    session << "CREATE TEMP TABLE Copy AS SELECT * FROM FileInfo WHERE fileInfoGUID = ?", bind(first.fileInfoGUID), now;
    session << "BEGIN", now;
    for (int i = 1; i < 4000; ++i) {
        session << "UPDATE Copy SET fileInfoGUID = ?, sourcePath = ?", bind(first.fileInfoGUID + std::to_string(i)),
            bind("/home/u/f" + std::to_string(i)), now;
        session << "INSERT INTO FileInfo SELECT * FROM Copy", now;
    }
    session << "COMMIT", now;
    // Set after the files are in place. With room for only 20 pages, the job's rows cannot all
    // stay cached, so the log shows whether a write was allowed to spill.
    session << "PRAGMA journal_mode = WAL", now;
    session << "PRAGMA cache_size = 20", now;
    session << "PRAGMA cache_spill = OFF", now; // as on every catalog connection

    // The log's size as each commit begins: what reached it before.
    struct WalAtCommits {
        std::string path;
        std::vector<std::uintmax_t> bytes;
        // Static because SQLite takes a plain function and hands the object back as a pointer.
        // Returning 0 lets the commit proceed; any other value would turn it into a rollback.
        static int record(void* self) {
            auto* commits = static_cast<WalAtCommits*>(self);
            std::error_code error;
            commits->bytes.push_back(std::filesystem::file_size(commits->path, error));
            return 0;
        }
    } commits{zarv::test::testDatabasePath() + "-wal", {}};
    const auto spilledBeforeCommit = [&](const std::function<bool()>& write) {
        // Empties the log first, so that its size at the commit comes from this write alone.
        session << "PRAGMA wal_checkpoint(TRUNCATE)", now;
        commits.bytes.clear();
        sqlite3_commit_hook(zarv::data::sqliteHandleOf(session), &WalAtCommits::record, &commits);
        const bool written = write();
        // Removed at once, so that later commits on this session are not recorded and no pointer
        // to the local commits outlives it.
        sqlite3_commit_hook(zarv::data::sqliteHandleOf(session), nullptr, nullptr);
        EXPECT_TRUE(written);
        // A single commit shows that the whole write ran as one transaction.
        EXPECT_EQ(1u, commits.bytes.size());
        return !commits.bytes.empty() && commits.bytes.back() > 64 * 1024;
    };

    BackupJobStore jobs(&session);
    BackupJob job;
    job.backupPlanGUID = "P";
    EXPECT_TRUE(spilledBeforeCommit([&] { return jobs.createJob("P", job); })) << jobs.getLastError();
    EXPECT_EQ(4000, count("BackupJobFiles", "jobID = '" + job.jobID + "'"));
    // Touches the same 4000 rows but must keep its pages cached until the commit. It also shows
    // that createJob switched spilling off again when it was done.
    EXPECT_FALSE(spilledBeforeCommit([&] {
        session << "UPDATE BackupJobFiles SET status = 2", now; // any other write
        return true;
    }));
    EXPECT_TRUE(spilledBeforeCommit([&] { return jobs.deleteJob(job.jobID); })) << jobs.getLastError();
    EXPECT_EQ(0, count("BackupJobFiles"));
}
