/*
 * Runs backup jobs through FileProcessor over temporary files, a seeded catalog and a
 * storage-service double, then checks what they leave: catalog rows, requests, events and
 * published statuses. A job runs either on the test's own thread (runHere) or as a BackupJobTask
 * on the task queue (runOnQueue), which gives a case something to cancel. A chunk sink passed to
 * either one takes the place of the upload, so a case can fail, delay, count or cancel a send at
 * an exact point and hand the rest to defaultChunkSink. The fixture gathers statuses and
 * stored-file notices under one lock while the job's threads run, and cases read them once the run
 * has ended.
 */
#include "ChunkRowsByOrigin.h"
#include "filechunker/ChunkerTestSupport.h"
#include "MonitoredPlan.h"
#include "TraceCapture.h"
#include "WriteLockHolder.h"

#include "datastore/EventLogStore.h"
#include "filemonitor/BackupPlan.h"
#include "fileprocessor/FileProcessor.h"
#include "fileprocessor/filechunker/ChunkBytesBudget.h"
#include "fileprocessor/filechunker/ChunkSender.h"
#include "fileprocessor/filechunker/JobCatalogWriter.h"
#include "platform/SocketInterrupter.h"
#include "platform/TickCount.h"
#include "tasks/TaskQueue.h"
#include "tasks/VersionPolicyMaintenanceTask.h"
#include "utils/NotificationCenter.h"
#include "utils/RegistrySettings.h"

#include <Poco/Exception.h>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <map>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace zarv::test {
namespace {

using Content = FileTreeBuilder::Content;
using backup::BackupJobStatus;
using Plan = BackupCatalogSeeder::PlanSettings;
constexpr std::uint64_t kMiB = FileTreeBuilder::kMiB;

// The backup job as the agent runs it: a task of the task queue whose state
// the processor polls, and whose cancel cuts the uploads in flight short.
class BackupJobTask : public Task {
public:
    // The sink is made with the job's interrupter.
    using SinkMaker = std::function<ChunkSink(platform::SocketInterrupter*)>;

    // Wraps a ready sink in a maker that ignores the interrupter, so a send through it is not cut
    // short by this task's interrupter unless the sink was given it some other way. An empty sink
    // stays empty.
    BackupJobTask(const VRIdentifier& identity, const std::string& plan, ChunkSink sink)
        : BackupJobTask(identity, plan, [sink](platform::SocketInterrupter*) { return sink; }) {}
    BackupJobTask(const VRIdentifier& identity, const std::string& plan, SinkMaker makeSink)
        : Task("backup-test", Task::BackupJob), identity_(identity), plan_(plan), makeSink_(std::move(makeSink)) {}

    // The processor gets this task to watch for a cancel, and the interrupter before the run
    // begins. When the maker returns an empty sink, none is set and the processor uses its own.
    void execute() override {
        FileProcessor processor(identity_, plan_, this);
        processor.setInterrupter(&interrupter_);
        if (ChunkSink sink = makeSink_(&interrupter_))
            processor.setChunkSink(sink);
        processor.run();
    }

    // May be called from any thread, even from inside a sink. The task is marked cancelled before
    // the sends are cut, so a send that ends early finds the cancel already set and need not be
    // taken for an ordinary failure.
    void cancel() override {
        Task::cancel();
        interrupter_.interrupt();
    }

private:
    VRIdentifier identity_;
    std::string plan_;
    SinkMaker makeSink_;
    // A member and not a local of execute(), so that cancel() can reach it at any time in the
    // task's life and the pointer held by the sink stays valid throughout the run.
    platform::SocketInterrupter interrupter_;
};

// Gives the file (links not followed) this modification time.
void stamp(const std::string& path, std::time_t seconds) {
    // Access and modification time alike, with no nanoseconds. The ASSERT below leaves only this
    // helper, so a caller goes on after a failure.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

// A file last written well before the job reads it: a stored version clears its mark.
std::string aged(const std::string& path) {
    // A hundred seconds is far more than a test needs between writing a file and reading it, so
    // the stamp lies clearly before the second in which the read begins.
    stamp(path, std::time(nullptr) - 100);
    return path;
}

// The clock of the progress case. The tick source is a plain function and cannot capture anything,
// so its value lives here; it is atomic because senders advance it while the job's thread reads
// it. It is not set back between cases, so only differences count.
std::atomic<std::uint32_t> fakeTicks{0};
std::uint32_t fakeTickCount() {
    return fakeTicks.load();
}

// The COMMITs of the jobs run meanwhile fail where `fails` says so.
class FailingCommits {
public:
    // Installs the predicate through a static function, so it covers every writer in the process
    // while this object lives. It receives the commit's number, counted from 1, and returns true
    // to make that commit fail. It is called as part of the commit, so it can also hold one up by
    // not returning.
    explicit FailingCommits(JobCatalogWriter::CommitFailure fails) {
        JobCatalogWriter::failCommitsForTesting(std::move(fails));
    }
    // An empty predicate takes the hook away again. Copies are forbidden because the first one
    // destroyed would remove it while another was still in use.
    ~FailingCommits() { JobCatalogWriter::failCommitsForTesting({}); }
    FailingCommits(const FailingCommits&) = delete;
    FailingCommits& operator=(const FailingCommits&) = delete;
};

// Read in binary, byte for byte. A file that cannot be opened gives an empty string and no error,
// so an unreadable file looks like an empty one.
std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Adds to the chunker fixture, which supplies the seeded catalog, the service double and the file
// tree, two ways to run a plan's jobs, a record of what they announce, and checks that read stored
// files back. Publications and stored-file notices arrive on the job's threads; the vectors are
// meant to be read after the run, when nothing adds to them any more.
class FileProcessorTest : public ChunkerFixture {
protected:
    FileProcessorTest() {
        // One file at a time unless a case asks for more.
        useWorkers(1);
        auto center = getBackupNotificationCenter();
        connections_.push_back(center->backupJobStatusChanged.connect(
            [this](const VRIdentifier&, const BackupJobStatus& status) {
                // The lock stays held while the case's callback runs, and std::mutex is not
                // recursive. A callback must therefore not cause another status or stored-file
                // notice on its own thread, or it would wait for itself.
                std::lock_guard<std::mutex> lock(mutex_);
                // The tick is taken when the status arrives, through the platform clock, so it
                // follows the fake clock when a case has set one.
                published.push_back({status, platform::tickCount()});
                if (onPublication)
                    onPublication(status);
            }));
        // Notes the file's id for each version announced as stored, in order of arrival.
        // Duplicates are kept, so a file announced twice can be told by the vector's size.
        connections_.push_back(center->fileVersionStored.connect([this](const VRIdentifier&, const data::FileInfo& f) {
            std::lock_guard<std::mutex> lock(mutex_);
            stored.push_back(f.fileInfoGUID);
            if (onStored)
                onStored();
        }));
    }

    // Writes the user setting that later jobs take their number of workers from. Call it before
    // the job is run.
    static void useWorkers(std::uint16_t workers) {
        ASSERT_TRUE(setUserRegistryWord(kBackupWorkersValue, workers));
    }

    ~FileProcessorTest() override {
        // The slots capture this fixture, while the notification centre is shared and outlives it.
        // A connection left in place would call into a destroyed object in the next case.
        for (auto& connection : connections_)
            connection.disconnect();
        // Ends the use of the fake clock, also for a case that left early through an ASSERT.
        platform::setTickCountSource(nullptr);
    }

    // Runs the plan's jobs on a task-queue worker; the task, once finished.
    boost::shared_ptr<BackupJobTask> runOnQueue(const std::string& planGUID, ChunkSink sink = {}) {
        auto task = boost::make_shared<BackupJobTask>(seed.identity, planGUID, std::move(sink));
        // Set before the task is queued, because a sink may call queued->cancel() as soon as the
        // worker starts.
        queued = task;
        TaskQueue::instance().queue(task);
        EXPECT_TRUE(task->waitForDone(120000));
        return task;
    }

    // No task is passed, so nothing can cancel the job, and an exception from run() reaches the
    // caller directly. On the queue it would be kept in the task's lastException() instead.
    void runHere(const std::string& planGUID, ChunkSink sink = {}) {
        FileProcessor processor(seed.identity, planGUID, nullptr);
        if (sink)
            processor.setChunkSink(sink);
        processor.run();
    }

    // Finds a row by path, for rows written by a scan or a whole-tree seeding, where the case
    // never held the FileInfo. When there is none the returned row is not valid, and the caller
    // has to check that.
    data::FileInfo rowOf(const std::string& planGUID, const std::string& path) const {
        Poco::Data::Session session = seed.session();
        data::FileInfo row;
        data::FileInfoStore(&session).getFileInfo(path, planGUID, row);
        return row;
    }

    int jobFileStatus(const data::FileInfo& file) const {
        Poco::Data::Session session = seed.session();
        // Stays -1 when the file has no row in a job, a value no row set up here uses.
        int status = -1;
        session << "SELECT status FROM BackupJobFiles WHERE fileInfoGUID = ?", Poco::Data::Keywords::into(status),
            Poco::Data::Keywords::bind(file.fileInfoGUID), Poco::Data::Keywords::now;
        return status;
    }

    // The plan's job rows gone, as the agent's cancel leaves them.
    void deleteJobsOf(const std::string& planGUID) {
        Poco::Data::Session session = seed.session();
        data::BackupJobStore jobs(&session);
        std::list<data::BackupJob> left;
        // Called without a status to leave out. The ASSERTs end only this helper, which is why
        // callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(jobs.getJobsForPlanExceptStatus(planGUID, left));
        for (const data::BackupJob& job : left)
            ASSERT_TRUE(jobs.deleteJob(job.jobID));
    }

    // Lets a case start from a job that looks partly handled, as if an earlier run had already
    // dealt with some of its files.
    void setJobFileStatus(const data::BackupJob& job, const data::FileInfo& file, data::BackupJobFile::Status status) {
        Poco::Data::Session session = seed.session();
        data::BackupJobFile row{job.jobID, file.fileInfoGUID, status};
        EXPECT_TRUE(data::BackupJobStore(&session).setJobFileStatus(row));
    }

    // Consecutive publications other than the last, forced one are more than 1000 ms apart.
    void expectRateLimited() {
        ASSERT_GE(published.size(), 2u);
        // Compares neighbours and stops before the last: with five publications the gaps 0-1, 1-2
        // and 2-3 are checked, while 3-4 may be short. The ticks are unsigned, so a difference
        // stays right even if the counter wraps.
        for (std::size_t i = 1; i + 1 < published.size(); ++i)
            EXPECT_GT(published[i].tick - published[i - 1].tick, 1000u) << "publication " << i;
    }

    // Whether the file has a version at status 2; each such version's chunks,
    // read back from the double in order, are exactly the file's bytes.
    bool restoresExactly(const data::FileInfo& file) {
        // The comparison is with the file as it is on disk now, so a case that rewrites a file
        // after its version was stored cannot use this check for it.
        const std::string bytes = contentOf(file.sourcePath);
        bool stored = false;
        for (const data::StoredFileVersion& version : seed.catalog->versions(file)) {
            // Versions in any other state, such as skips, deletions and unfinished ones, are
            // passed over and do not count as stored.
            if (version.status != data::StoredFileVersion::StatusStored)
                continue;
            stored = true;
            std::string restored;
            // Ordinals must run from 1 without a gap, and each offset must equal the bytes
            // restored so far. Together they rule out missing, repeated and overlapping chunks
            // before the contents are compared.
            int ordinal = 1;
            for (const data::ChunkInfo& chunk : seed.catalog->chunks(version)) {
                EXPECT_EQ(ordinal++, chunk.ordinal) << file.sourcePath;
                EXPECT_EQ(restored.size(), chunk.offsetInFile) << file.sourcePath;
                const auto held = seed.service->chunk(seed.identity.vaultringID, chunk.dataGUID.str(), 0);
                if (!held) {
                    // Reported without ending the test. The loop stops here, so the comparison
                    // after it fails too and shows how many bytes came back.
                    ADD_FAILURE() << "a chunk of " << file.sourcePath << " is not at the service";
                    break;
                }
                // Undoes the chunker's steps in reverse: decrypt with the fixture's key and the
                // digest of the plain text, then inflate to the chunk's size, which is that of the
                // plain text.
                restored += inflateChunk(decryptChunk(held->bytes, key, chunk.plainTextDigest()),
                                         static_cast<std::size_t>(chunk.size));
            }
            EXPECT_EQ(bytes.size(), version.size) << file.sourcePath;
            // Compared inside EXPECT_TRUE so that a mismatch reports only lengths; EXPECT_EQ would
            // print both contents, which can be megabytes.
            EXPECT_TRUE(restored == bytes) << file.sourcePath << ": " << restored.size() << " bytes restored";
        }
        // Tells only whether something was stored. A content mismatch is reported as a test
        // failure and still returns true.
        return stored;
    }

    // After a job some of whose commits failed: what is stored restores
    // exactly and was announced, the rest is still marked, no version is left
    // at status 1, and the summary and end status count what was stored.
    void expectFailuresCountedAndNothingWrongStored(const std::string& planName,
                                                    const std::vector<data::FileInfo>& files) {
        std::set<std::string> storedFiles;
        for (const data::FileInfo& file : files) {
            // The stored versions decide what is expected of a file: with one, it must restore
            // exactly; with none, it must still be marked so that a later job takes it.
            if (restoresExactly(file))
                storedFiles.insert(file.fileInfoGUID);
            else
                EXPECT_TRUE(seed.reread(file).hasChanged) << file.sourcePath;
        }
        EXPECT_EQ(storedFiles, std::set<std::string>(stored.begin(), stored.end()));
        // The line above compares sets and so hides repeats; equal sizes show that no file was
        // announced twice.
        EXPECT_EQ(stored.size(), storedFiles.size());
        EXPECT_EQ(0, seed.count("StoredFileVersion WHERE status = 1"));
        // Looks for chunk rows whose version row is gone, which no later clean-up by version would
        // find.
        EXPECT_EQ(0, seed.count("ChunkInfo WHERE storedFileVersionID NOT IN (SELECT id FROM StoredFileVersion)"));
        const std::size_t failedFiles = files.size() - storedFiles.size();
        // The failed part appears only when there are failures: 80 files with 77 stored give
        // "completed: 77 succeeded 3 failed", and with all stored just "completed: 80 succeeded".
        std::string summary = "Backup for " + planName + " completed: " + std::to_string(storedFiles.size()) +
                              " succeeded";
        if (failedFiles > 0)
            summary += " " + std::to_string(failedFiles) + " failed";
        EXPECT_TRUE(hasEvent(summary)) << summary << " in " << ::testing::PrintToString(events());
        ASSERT_FALSE(published.empty());
        // A job with some failures still ends completed; it ends failed when it stored nothing.
        EXPECT_EQ(storedFiles.empty() ? backup::kJobFailed : backup::kJobCompleted, published.back().status.status);
    }

    // A published status with the platform tick at which it arrived, which the rate check needs.
    struct Publication {
        BackupJobStatus status;
        std::uint32_t tick;
    };
    std::vector<Publication> published;
    std::vector<std::string> stored;
    // Called for each status after it was recorded, with the fixture's lock held.
    std::function<void(const BackupJobStatus&)> onPublication;
    // Called after each stored-file notice, likewise under the lock. A case that sets it to
    // something capturing its own locals must clear it before they go.
    std::function<void()> onStored;
    // The task most recently put on the queue, kept so that a sink can cancel the very job it is
    // sending for.
    boost::shared_ptr<Task> queued;

private:
    // Guards the two vectors against the job's threads. Cases read them without it after the run.
    std::mutex mutex_;
    std::vector<boost::signals2::connection> connections_;
};

TEST_F(FileProcessorTest, AJobOfThreeFilesWithOneAboveTheMaximumSize) {
    // The 1 is the size limit in MiB. Files of 1,000 bytes and of exactly 1 MiB pass; one byte
    // more is skipped, so the limit itself is still allowed.
    auto settings = Plan::named("P", 1);
    settings.copies = 2;
    settings.storageNodeGUIDs = {"node-a", "node-b"};
    const std::string plan = seed.addPlan(settings);
    const data::FileInfo small = seed.addFile(plan, aged(tree.file("small", 1000)));
    const data::FileInfo exact = seed.addFile(plan, aged(tree.file("exact", kMiB)));
    // Not aged, unlike the other two. Its mark is nevertheless expected to go, as a skip for size
    // does not depend on when the file was last written.
    const data::FileInfo above = seed.addFile(plan, tree.file("above", kMiB + 1));
    seed.createJob(plan);

    runOnQueue(plan);

    EXPECT_TRUE(hasEvent("Backup plan 'P' backing up 3 files."));
    EXPECT_TRUE(hasEvent("Backup for 'P', file '" + above.sourcePath + "' skipped due to size."));
    EXPECT_TRUE(hasEvent("Backup for P completed: 2 succeeded 1 skipped due to size"));
    for (const data::FileInfo& file : {small, exact}) {
        ASSERT_EQ(1u, seed.catalog->versions(file).size());
        EXPECT_EQ(data::StoredFileVersion::StatusStored, seed.catalog->versions(file).front().status);
        EXPECT_EQ(2, seed.catalog->versions(file).front().replicationCount);
        EXPECT_FALSE(seed.reread(file).hasChanged);
    }
    const auto skipped = seed.catalog->versions(above);
    ASSERT_EQ(1u, skipped.size());
    // A skip leaves a version row that stays at the storing status; its skip state is what sets it
    // apart from a version whose upload was never finished.
    EXPECT_EQ(data::StoredFileVersion::StatusStoring, skipped.front().status);
    EXPECT_EQ(data::StoredFileVersion::SkippedForSize, skipped.front().skipState);
    EXPECT_EQ(kMiB + 1, skipped.front().size);
    EXPECT_TRUE(seed.reread(above).latestSkippedFlag);
    EXPECT_FALSE(seed.reread(above).hasChanged);
    EXPECT_EQ(2u, stored.size()); // the connected slot heard of both stored versions

    const auto puts = requests("PUT");
    // One request per stored file: exactly 1 MiB still makes a single chunk, and the skipped file
    // sends nothing.
    EXPECT_EQ(2u, puts.size());
    for (const RecordedRequest& put : puts)
        EXPECT_EQ("node-a,node-b", put.header("X-PreferredStorageLocations"));
    // A finished job removes itself and its file list, leaving only the activity record read
    // below.
    EXPECT_EQ(0, seed.count("BackupJob"));
    EXPECT_EQ(0, seed.count("BackupJobFiles"));

    Poco::Data::Session session = seed.session();
    // The window reaches a day to either side of now, so the job falls inside it whatever the
    // hour.
    std::list<data::BackupActivityDay> days;
    ASSERT_TRUE(data::BackupJobStore(&session).getDailyActivity(Poco::DateTime() - Poco::Timespan(1, 0, 0, 0, 0),
                                                                Poco::DateTime() + Poco::Timespan(1, 0, 0, 0, 0),
                                                                days));
    ASSERT_EQ(1u, days.size());
    ASSERT_EQ(1u, days.front().jobs.size());
    // The figures are rounded per file: 1,000 bytes count as 1 and 1 MiB as 1,024, so 1,025 in
    // all. The skipped file adds nothing to the kilobytes or to the count of two.
    EXPECT_EQ(1 + 1024, days.front().jobs.front().first); // under 1 KB counts as 1
    EXPECT_EQ(2, days.front().jobs.front().second);

    ASSERT_GE(published.size(), 2u);
    const BackupJobStatus& first = published.front().status;
    EXPECT_EQ(backup::kJobRunning, first.status);
    EXPECT_EQ(3, first.total);
    // Here the sum is rounded once and includes the file that will be skipped: 2,098,153 bytes /
    // 1024 gives 2,048.
    EXPECT_EQ((1000 + 2 * kMiB + 1) / 1024, first.kbTotal);
    EXPECT_EQ("P", first.backupPlanName);
    EXPECT_EQ(seed.identity.vaultringID, first.vaultringGUID);
    const BackupJobStatus& last = published.back().status;
    EXPECT_EQ(backup::kJobCompleted, last.status);
    // The skipped file counts as complete as well, and the kilobytes reach the total, so a
    // progress display ends full.
    EXPECT_EQ(3, last.complete);
    EXPECT_EQ(last.kbComplete, last.kbTotal);
}

// The monitor reconciles a save while the job reads the file (from inside
// the upload) or once the version is stored: the job's clear must not wipe it.
TEST_F(FileProcessorTest, AChangeTheMonitorRecordsWhileTheJobRunsKeepsTheFileMarked) {
    const RunningMonitor monitorRunning;
    // Both rounds save the file once at a different point of the job: while its chunk is being
    // sent, and when the stored version is announced.
    for (const bool fromSink : {true, false}) {
        SCOPED_TRACE(fromSink ? "saved during the upload" : "saved once stored");
        const std::string folder = tree.folder(fromSink ? "sink" : "stored");
        Plan settings = Plan::named(fromSink ? "sink" : "stored");
        settings.includeRules = {folder};
        const std::string plan = seed.addPlan(settings);
        const std::string path = aged(tree.file((fromSink ? "sink" : "stored") + std::string("/f"), 5000,
                                                Content::Incompressible, 1));
        vrfm::BackupPlanList monitored;
        const auto monitor = loadMonitoredPlan(monitored, seed.identity, plan);
        ASSERT_TRUE(monitor);
        // The first scan records the file, in place of the seeder. The later save is then a change
        // to a row the monitor itself wrote.
        ASSERT_TRUE(monitor->processFolder(folder, seed.identity, false));
        const data::FileInfo file = rowOf(plan, path);
        ASSERT_TRUE(file.isValid());

        // More than three years ahead, so the recorded time cannot be confused with that of the
        // first content.
        const std::time_t savedAt = std::time(nullptr) + 100000000;
        bool saved = false;
        auto save = [&] {
            // Only the first call saves. Both the sink and the callback run again if there are
            // further sends or notices, and a second save would blur what the job had seen.
            if (std::exchange(saved, true))
                return;
            tree.file((fromSink ? "sink" : "stored") + std::string("/f"), 6000, Content::Incompressible, 2);
            stamp(path, savedAt);
            // The monitor records the new size and time while the job is still busy with the old
            // content. This is the record that the job's closing update must leave alone.
            EXPECT_TRUE(monitor->processFolder(folder, seed.identity, false));
        };
        ChunkSink sink;
        if (fromSink)
            sink = [&](auto&&... arguments) {
                // The save comes before the upload is passed on, so the chunk sent still holds the
                // 5,000 bytes read earlier.
                save();
                return defaultChunkSink()(arguments...);
            };
        else
            onStored = save;
        seed.createJob(plan);
        runHere(plan, sink);
        // The callback refers to locals of this round, and the second job below must not run it.
        onStored = nullptr;
        ASSERT_TRUE(saved);
        const data::FileInfo after = seed.reread(file);
        // The mark, the time and the size must all be the monitor's. A job writing back the row it
        // had read at the start would restore the old time and 5,000 bytes.
        EXPECT_TRUE(after.hasChanged);
        EXPECT_EQ(Poco::DateTime(Poco::Timestamp::fromEpochTime(savedAt)), after.lastModifiedDate);
        EXPECT_EQ(6000, after.latestFileSize);

        // The mark has to be of use too: a second job must pick the file up and store the 6,000
        // bytes, which the digest of the second content proves.
        seed.createJob(plan);
        runHere(plan);
        const auto versions = seed.catalog->versions(file);
        ASSERT_FALSE(versions.empty());
        const data::StoredFileVersion& latest = versions.back();
        EXPECT_EQ(6000u, latest.size);
        const auto chunks = seed.catalog->chunks(latest);
        ASSERT_EQ(1u, chunks.size());
        EXPECT_EQ(sha1Hex(FileTreeBuilder::contentAt(Content::Incompressible, 2, 0, 6000)),
                  chunks.front().plainTextDigest());
    }
}

// The catalog keeps whole seconds: a file stamped in the second its read
// began (here: ahead of the clock) may have changed after the read.
TEST_F(FileProcessorTest, AStoredVersionClearsTheMarkOnlyForAFileLastWrittenBeforeItsRead) {
    // One file is stamped 100 seconds ahead and one 100 seconds back. Both are stored; only the
    // second may lose its mark.
    for (const int offset : {100, -100}) {
        SCOPED_TRACE("stamped " + std::to_string(offset) + " s from now");
        const std::string plan = seed.addPlan(Plan::named("P" + std::to_string(offset)));
        const std::string path = tree.file(plan, 3000);
        stamp(path, std::time(nullptr) + offset);
        const data::FileInfo file = seed.addFile(plan, path);
        seed.createJob(plan);
        runHere(plan);
        ASSERT_EQ(1u, seed.catalog->versions(file).size());
        EXPECT_EQ(offset > 0, seed.reread(file).hasChanged);
    }
}

TEST_F(FileProcessorTest, SizeLimitsDecideWhatIsSkipped) {
    // With a limit of 1 MiB a file of exactly that size passes, one byte more is skipped, and the
    // same size with doNotSkip passes. A limit of 0 is a real limit and not "unlimited": one byte
    // is skipped, an empty file passes, and doNotSkip overrides it too.
    struct Case {
        int maxFileSizeMiB;
        std::uint64_t size;
        bool doNotSkip;
        bool skipped;
    } cases[] = {
        {1, kMiB, false, false},  {1, kMiB + 1, false, true}, {1, kMiB + 1, true, false},
        {0, 1, false, true},      {0, 0, false, false},       {0, 5000, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(n));
        const std::string plan = seed.addPlan(Plan::named("plan " + std::to_string(n), c.maxFileSizeMiB));
        // The counter moves on here, after the trace and the plan's name have used it, so all
        // three carry the same number.
        data::FileInfo file = seed.addFile(plan, tree.file("f" + std::to_string(n++), c.size));
        file.doNotSkipFlag = c.doNotSkip;
        seed.save(file);
        seed.createJob(plan);
        runHere(plan);
        const auto versions = seed.catalog->versions(file);
        ASSERT_EQ(1u, versions.size());
        EXPECT_EQ(c.skipped ? data::StoredFileVersion::SkippedForSize : data::StoredFileVersion::NotSkipped,
                  versions.front().skipState);
        // A skipped file still gets its one version row, but the row never reaches the stored
        // status.
        EXPECT_EQ(c.skipped ? data::StoredFileVersion::StatusStoring : data::StoredFileVersion::StatusStored,
                  versions.front().status);
        EXPECT_EQ(c.skipped, seed.reread(file).latestSkippedFlag);
    }
}

TEST_F(FileProcessorTest, ChunkerFailuresAreCountedByTheirCode) {
    using Count = FileProcessor::FailureCount;
    // Indexed by the chunker's result code: 1 counts as unable to lock, 3 as not found, 5 as
    // nothing, and the others from 0 to 10 as failed.
    const Count expected[] = {Count::Failed, Count::UnableToLock, Count::Failed, Count::NotFound, Count::Failed,
                              Count::Nothing, Count::Failed, Count::Failed, Count::Failed, Count::Failed,
                              Count::Failed};
    for (int code = 0; code <= 10; ++code)
        EXPECT_EQ(expected[code], FileProcessor::countOf(code)) << code;

    const std::string plan = seed.addPlan(Plan::named("P"));
    const data::FileInfo locked = seed.addFile(plan, tree.file("locked", 100));
    const data::FileInfo refused = seed.addFile(plan, tree.file("refused", 100));
    seed.createJob(plan);
    // Keeps a write lock on the file for the whole run, so the job cannot open it for reading.
    WriteLockHolder writer(locked.sourcePath);
    ASSERT_TRUE(writer.held());
    // A sink that returns false refuses every chunk. The second file is read without trouble and
    // fails only when it is sent.
    runHere(plan, [](auto&&...) { return false; });
    EXPECT_TRUE(hasEvent("Backup for 'P', file '" + locked.sourcePath + "' failed: failed to open file"));
    EXPECT_TRUE(hasEvent("Backup for 'P', file '" + refused.sourcePath + "' failed: failed to save"));
    // Each kind of failure has its own count in the summary, and kinds that did not occur are left
    // out.
    EXPECT_TRUE(hasEvent("Backup for P completed: 0 succeeded 1 unable to lock 1 failed"));
    // Neither failure may clear the mark, or no later job would try these files again.
    EXPECT_TRUE(seed.reread(locked).hasChanged);
    EXPECT_TRUE(seed.reread(refused).hasChanged);
}

TEST_F(FileProcessorTest, AnUnreadableFileCountsAsNotFound) {
    // Root reads files whatever their mode, so the failure could not be provoked.
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root: every file is readable";
    const std::string plan = seed.addPlan(Plan::named("P"));
    const data::FileInfo file = seed.addFile(plan, tree.file("secret", 100));
    ::chmod(file.sourcePath.c_str(), 0);
    seed.createJob(plan);
    runHere(plan);
    // A file that exists but may not be read is reported in the same words as one that is gone.
    EXPECT_TRUE(hasEvent("Backup for 'P', file '" + file.sourcePath + "' file not found"));
    EXPECT_TRUE(hasEvent("Backup for P completed: 0 succeeded 1 not found"));
}

TEST_F(FileProcessorTest, AMissingFileRowFailsAndHandledFilesAreSkipped) {
    // The name holds printf directives. It must come out unchanged in the events, which fails if
    // it is ever used as a format string.
    const std::string plan = seed.addPlan(Plan::named("50%s %n"));
    const data::FileInfo missing = seed.addFile(plan, tree.file("missing", 100));
    const data::FileInfo done = seed.addFile(plan, tree.file("done", 100));
    const data::FileInfo failed = seed.addFile(plan, tree.file("failed", 100));
    const data::BackupJob job = seed.createJob(plan);
    setJobFileStatus(job, done, data::BackupJobFile::kDone);
    setJobFileStatus(job, failed, data::BackupJobFile::kFailed);
    {
        Poco::Data::Session session = seed.session();
        // Removes the file's row but not its entry in the job, so the job meets an id that leads
        // nowhere.
        session << "DELETE FROM FileInfo WHERE fileInfoGUID = ?", Poco::Data::Keywords::bind(missing.fileInfoGUID),
            Poco::Data::Keywords::now;
    }
    std::vector<int> statusesAtEnd;
    onPublication = [&](const BackupJobStatus& status) {
        // The statuses have to be read in this callback: the last publication comes before the
        // job's rows are deleted, and after the run every lookup would give -1.
        if (status.status == backup::kJobFailed) // published before the job's rows go
            statusesAtEnd = {jobFileStatus(missing), jobFileStatus(done), jobFileStatus(failed)};
    };
    runHere(plan);
    // The missing file has become failed (3); the one marked done (2) and the one marked failed
    // (3) keep their status.
    EXPECT_EQ(std::vector<int>({3, 2, 3}), statusesAtEnd);
    EXPECT_TRUE(hasEvent("Backup for '50%s %n' has an invalid file "));
    // One failure and not two: the file that was already marked failed is left alone and not
    // counted again.
    EXPECT_TRUE(hasEvent("Backup for 50%s %n completed: 0 succeeded 1 failed"));
    EXPECT_TRUE(requests("PUT").empty());
    EXPECT_TRUE(seed.catalog->versions(done).empty());
    EXPECT_TRUE(seed.catalog->versions(failed).empty());
}

// Several workers store and count exactly what one would: every chunk under
// its own origin id, every file once, nothing left staged.
TEST_F(FileProcessorTest, SeveralWorkersStoreWhatOneWorkerWould) {
    useWorkers(4);
    const std::string plan = seed.addPlan(Plan::named("P", 1));
    std::vector<data::FileInfo> files;
    // The sizes run from 0 bytes for the first file to 496,663 for the last, all below the 1 MiB
    // limit. Contents alternate between compressible and not, so that the workers finish in an
    // order of their own.
    for (std::uint32_t i = 0; i < 24; ++i)
        files.push_back(seed.addFile(
            plan, aged(tree.file("f" + std::to_string(i), (i % 6) * 97 * 1024 + i,
                                 i % 2 ? Content::Incompressible : Content::Compressible, i))));
    const data::FileInfo large = seed.addFile(plan, aged(tree.file("large", 2 * kMiB)));
    // Recorded and then removed before the job, so the job finds a row without a file.
    const data::FileInfo gone = seed.addFile(plan, tree.file("gone", 10));
    std::filesystem::remove(gone.sourcePath);
    seed.createJob(plan);
    runOnQueue(plan);

    // The 25 are the 24 files and the one that is gone: recording a deletion counts as a success.
    // The 2 MiB file is over the limit and is the one skipped.
    EXPECT_TRUE(hasEvent("Backup for P completed: 25 succeeded 1 skipped due to size")) << ::testing::PrintToString(events());
    EXPECT_EQ(backup::kJobCompleted, published.back().status.status);
    EXPECT_EQ(26, published.back().status.complete);
    std::set<std::string> origins;
    // The header is taken as the chunk's origin. As many different origins as chunk rows and as
    // requests means that no chunk was sent twice and none lacks its row.
    for (const RecordedRequest& put : requests("PUT"))
        origins.insert(put.header("X-Signature"));
    EXPECT_EQ(static_cast<std::size_t>(seed.count("ChunkInfo")), origins.size());
    EXPECT_EQ(requests("PUT").size(), origins.size());
    for (const data::FileInfo& file : files) {
        const auto versions = seed.catalog->versions(file);
        ASSERT_EQ(1u, versions.size()) << file.sourcePath;
        EXPECT_EQ(data::StoredFileVersion::StatusStored, versions.front().status);
        EXPECT_FALSE(seed.reread(file).hasChanged) << file.sourcePath;
    }
    // The missing file's first version is the deletion record itself, since it was never backed up
    // before.
    EXPECT_EQ(data::StoredFileVersion::StatusDeleted, seed.catalog->versions(gone).front().status);
    EXPECT_EQ(data::StoredFileVersion::SkippedForSize, seed.catalog->versions(large).front().skipState);
    // The deletion is announced like a stored version; the skip is not.
    EXPECT_EQ(25u, stored.size());
    // Chunks staged on disk by the workers must be gone once the job has ended.
    EXPECT_TRUE(temporaryFolderEmpty());
}

// The same tree, backed up once by one worker and once by eight: the same
// rows, ids and times aside (a large file's slices made by several workers,
// a file rewritten while it is read abandoned alike), and every stored file
// restores exactly. A chunk's id is not compared: the deflate library may
// encode one slice as another valid stream (its code paths parse alike
// input differently), so the same plaintext can be stored under two ids.
TEST_F(FileProcessorTest, EightWorkersRecordWhatOneWorkerRecords) {
    const std::vector<std::string> names = {"plain.txt",    "na\xc3\xafve \xe2\x80\x93 name \xe2\x9c\x93.txt",
                                            "empty",        "three slices",
                                            "large",        "link",
                                            "sub/deeper/small", "changed"};
    // The first map is for one worker and the second for eight, each from a file's relative name
    // to its description.
    std::map<std::string, std::string> described[2];
    std::vector<std::string> summaries;
    for (const std::uint16_t workers : {1, 8}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        // Set before the job of each round. The files and seeds that follow are the same both
        // times, so any difference comes from the number of workers.
        useWorkers(workers);
        const std::string name = "w" + std::to_string(workers);
        const std::string root = tree.folder(name);
        aged(tree.file(name + "/plain.txt", 5000, Content::Compressible, 1));
        aged(tree.file(name + "/" + names[1], 3000, Content::Mixed, 2));
        aged(tree.file(name + "/empty", 0));
        aged(tree.file(name + "/three slices", 3 * kMiB, Content::Mixed, 3));
        aged(tree.file(name + "/large", 12 * kMiB + 5, Content::Incompressible, 4));
        aged(tree.link(name + "/link", "plain.txt"));
        aged(tree.file(name + "/sub/deeper/small", 100, Content::Compressible, 5));
        const std::string changed = aged(tree.file(name + "/changed", 200 * 1024, Content::Incompressible, 6));
        Plan settings = Plan::named(name);
        settings.includeRules = {root};
        const std::string plan = seed.addPlan(settings);
        seed.addTree(plan, root);
        // An origin id begins with the file's id and a dot, so this prefix picks out the sends of
        // one file.
        const std::string changedOrigin = rowOf(plan, changed).fileInfoGUID + ".";
        seed.createJob(plan);
        runHere(plan, [&](const VaultRingID& pool, const DHTID& id, std::int32_t size, std::int32_t copies,
                          const UserID& owner, const std::string& origin, const std::vector<std::string>& at,
                          std::istream& input) {
            // rfind with position 0 tests for a prefix. The file is rewritten while its own chunk
            // is being sent, so the job finds it changed under its hands and has to give it up.
            if (origin.rfind(changedOrigin, 0) == 0)
                tree.file(name + "/changed", 200 * 1024, Content::Incompressible, 7); // another program saves it
            return defaultChunkSink()(pool, id, size, copies, owner, origin, at, input);
        });
        const std::vector<std::string> all = events();
        ASSERT_FALSE(all.empty());
        // Cut from " completed" on, because the plan's name in front of it differs between the
        // rounds.
        summaries.push_back(all.back().substr(all.back().find(" completed")));
        for (const std::string& relative : names) {
            const data::FileInfo row = rowOf(plan, root + "/" + relative);
            ASSERT_TRUE(row.isValid()) << relative;
            // Only what must be equal goes into the text: types, sizes, modes, states, ordinals,
            // offsets and plain-text digests. Ids and times would differ between any two jobs.
            std::ostringstream text;
            text << row.type << " changed " << row.hasChanged << " size " << row.latestFileSize;
            for (const data::StoredFileVersion& version : seed.catalog->versions(row)) {
                text << " | version " << version.versionNumber << " status " << version.status << " size "
                     << version.size << " mode " << version.permissions << " link '" << version.symLinkPath
                     << "' skip " << version.skipState;
                for (const data::ChunkInfo& chunk : seed.catalog->chunks(version))
                    text << " / " << chunk.ordinal << " " << chunk.size << " " << chunk.offsetInFile << " "
                         << chunk.plainTextDigest();
            }
            described[workers == 1 ? 0 : 1][relative] = text.str();
            // The result is not used, since the rewritten file rightly has no stored version; a
            // content mismatch still fails the test from inside. A link has no chunks to compare.
            if (row.type == data::FileInfo::File)
                restoresExactly(row);
        }
        EXPECT_TRUE(temporaryFolderEmpty());
    }
    EXPECT_EQ(summaries[0], summaries[1]);
    // Eight entries: the rewritten one is counted as unable to lock, and the other seven, the link
    // and the empty file included, succeed.
    EXPECT_EQ(" completed: 7 succeeded 1 unable to lock", summaries[0]);
    for (const std::string& relative : names)
        EXPECT_EQ(described[0][relative], described[1][relative]) << relative;
    // Shows that the large file really was cut into ten chunks or more, so that there were slices
    // for several workers to share.
    EXPECT_NE(std::string::npos, described[0]["large"].find(" / 10 "));
}

// Copies of one content in a job: each copy still sent with its whole body,
// every one the chunk the first copy made, and each restores exactly.
TEST_F(FileProcessorTest, CopiesOfOneContentAreSentAsTheChunkTheFirstCopyMade) {
    // With one worker the first copy is finished before the others are begun, so there is
    // something for them to match.
    useWorkers(1);
    const std::string plan = seed.addPlan(Plan::named("Copies", 1));
    const std::string contents[] = {FileTreeBuilder::contentAt(Content::Compressible, 1, 0, 5000),
                                    FileTreeBuilder::contentAt(Content::Incompressible, 2, 0, 20000), "tiny"};
    std::map<std::string, std::string> contentOfFile; // by file id
    std::vector<data::FileInfo> files;
    // The copies are the outer loop, so equal files are never neighbours: the order is f0, f1, f2,
    // then f0 again. Matching only against the previous file would not be enough.
    for (int copy = 0; copy < 5; ++copy)
        for (std::size_t c = 0; c < std::size(contents); ++c) {
            files.push_back(seed.addFile(
                plan, aged(tree.file("copy" + std::to_string(copy) + "/f" + std::to_string(c), contents[c]))));
            contentOfFile[files.back().fileInfoGUID] = contents[c];
        }
    seed.createJob(plan);
    std::mutex lock;
    std::map<std::string, std::set<std::string>> idsOfContent;
    std::map<std::string, std::set<std::string>> bodiesOfContent;
    std::size_t puts = 0;
    runHere(plan, [&](const VaultRingID& pool, const DHTID& id, std::int32_t size, std::int32_t copies,
                      const UserID& owner, const std::string& origin, const std::vector<std::string>& at,
                      std::istream& input) {
        // Reading takes the stream to its end, so the body is kept and sent on from a stream of
        // its own below.
        std::string body(std::istreambuf_iterator<char>(input), {});
        {
            // Several senders may call the sink at once. The lock covers the bookkeeping but not
            // the upload.
            std::lock_guard<std::mutex> hold(lock);
            ++puts;
            EXPECT_EQ(static_cast<std::size_t>(size), body.size());
            // A chunk is stored under the SHA-1 of the bytes sent, so equal ids and equal bodies
            // go together.
            EXPECT_EQ(id.str(), sha1Hex(body));
            // The part of the origin before the first dot is the file's id, which leads back to
            // its content.
            const std::string& content = contentOfFile[origin.substr(0, origin.find('.'))];
            idsOfContent[content].insert(id.str());
            bodiesOfContent[content].insert(body);
        }
        std::istringstream sent(body);
        return defaultChunkSink()(pool, id, size, copies, owner, origin, at, sent);
    });
    // Five copies of three contents give 15 sends; a match saves the making of a chunk, not its
    // sending.
    EXPECT_EQ(files.size(), puts);
    for (const std::string& content : contents) {
        // Any copy deflated or encrypted differently would add a second id or body to its
        // content's set.
        EXPECT_EQ(1u, idsOfContent[content].size()) << content.size() << " bytes";
        EXPECT_EQ(1u, bodiesOfContent[content].size()) << content.size() << " bytes";
    }
    for (const data::FileInfo& file : files)
        EXPECT_TRUE(restoresExactly(file)) << file.sourcePath;
}

TEST_F(FileProcessorTest, AJobWithoutFilesPublishesStartAndEndOnly) {
    const std::string plan = seed.addPlan(Plan::named("P"));
    seed.createJob(plan);
    runHere(plan);
    // An empty job is still a job: it publishes its start with a total of 0 and a completed end,
    // writes no event and deletes its row.
    ASSERT_EQ(2u, published.size());
    EXPECT_EQ(backup::kJobRunning, published[0].status.status);
    EXPECT_EQ(0, published[0].status.total);
    EXPECT_EQ(backup::kJobCompleted, published[1].status.status);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(0, seed.count("BackupJob"));
}

TEST_F(FileProcessorTest, CancellingBetweenFilesStopsTheJob) {
    const std::string plan = seed.addPlan(Plan::named("P"));
    std::vector<data::FileInfo> files;
    for (const char* name : {"a", "b", "c"})
        files.push_back(seed.addFile(plan, tree.file(name, 2000)));
    seed.createJob(plan);
    // The cancel comes while the first file's chunk is sent (and accepted):
    // no send begins after it, and what was accepted is stored and counted.
    std::atomic<std::size_t> puts{0};
    // The task is cancelled from inside its own first send, which is then carried through. Sends
    // that other senders had already begun may end as well, so the exact count varies.
    runOnQueue(plan, [this, &puts](auto&&... arguments) {
        if (++puts == 1)
            queued->cancel();
        return defaultChunkSink()(arguments...);
    });
    ASSERT_GE(puts.load(), 1u);
    // A sender can have at most one send under way when the cancel comes, so the number of sender
    // threads is the upper bound.
    EXPECT_LE(puts.load(), ChunkSender::threadsFor(1)) << "sends that began before the cancel";
    // Whatever the count turned out to be, the summary has to name it: accepted chunks are kept
    // and reported although the job was cancelled.
    EXPECT_TRUE(hasEvent("Backup for P canceled: " + std::to_string(puts.load()) + " succeeded"))
        << ::testing::PrintToString(events());
    EXPECT_EQ(puts.load(), requests("PUT").size());
    std::size_t withVersions = 0;
    for (const data::FileInfo& file : files)
        withVersions += seed.catalog->versions(file).size();
    // Each file is a single chunk, so accepted sends and stored versions must be equal in number.
    EXPECT_EQ(puts.load(), withVersions);
    const BackupJobStatus& last = published.back().status;
    // The cancelled status carries the plan's id but an empty name and zero totals; a receiver has
    // to go by the id.
    EXPECT_EQ(backup::kJobCancelled, last.status);
    EXPECT_EQ(plan, last.backupPlanGUID);
    EXPECT_EQ("", last.backupPlanName);
    EXPECT_EQ(0, last.total);
    EXPECT_EQ(0u, last.kbTotal);
}

TEST_F(FileProcessorTest, ACancelThatDeletedTheJobBeforeItWasTakenEndsItCancelled) {
    const std::string plan = seed.addPlan(Plan::named("P"));
    seed.addFile(plan, tree.file("a", 2000));
    // The agent's cancel deletes the job's row as soon as it exists: here
    // before the processor reads the plan's jobs.
    BackupJobTask task(seed.identity, plan, ChunkSink{});
    // Cancelled before the run, and no job row was ever made for the plan. The processor sees only
    // a cancelled task and a plan without jobs.
    task.cancel();
    FileProcessor(seed.identity, plan, &task).run();
    // One status is enough, and it must come: whoever cancelled would otherwise wait for an end
    // that is never announced.
    ASSERT_EQ(1u, published.size());
    EXPECT_EQ(backup::kJobCancelled, published[0].status.status);
    EXPECT_EQ(plan, published[0].status.backupPlanGUID);
    EXPECT_TRUE(requests("PUT").empty());

    // Without a cancel a plan without jobs is nothing to do.
    published.clear();
    runHere(plan);
    // The same plan without a cancel publishes nothing, so it is the cancel and not the missing
    // job that causes the status above.
    EXPECT_TRUE(published.empty());
}

TEST_F(FileProcessorTest, ProgressIsPublishedAtMostOncePerSecond) {
    // From here to the end of the case time moves only when an upload moves it, so the limit can
    // be checked without real seconds passing.
    platform::setTickCountSource(&fakeTickCount);
    // The two totals, 2,400 KB and 80 KB, lie on either side of 100 KB.
    struct Case {
        const char* name;
        std::uint64_t fileSize; // 8 files, one chunk each
    } cases[] = {{"above 100 KB", 300 * 1024}, {"below 100 KB (step 0)", 10 * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is shared by both rounds, and the rate check would otherwise compare across
        // them.
        published.clear();
        const std::string plan = seed.addPlan(Plan::named(c.name));
        for (int i = 0; i < 8; ++i)
            seed.addFile(plan, tree.file(std::string(c.name) + std::to_string(i), c.fileSize));
        seed.createJob(plan);
        std::mutex oneAtATime;
        runHere(plan, [&oneAtATime](auto&&... arguments) {
            // One upload after the other, however many senders the job has:
            // each moves the clock on its own.
            std::lock_guard<std::mutex> lock(oneAtATime);
            // Eight uploads make 3,200 ms on the fake clock. With more than 1,000 ms between
            // publications progress is due at about every third upload, for example at 1,200 and
            // 2,400 ms.
            fakeTicks += 400;
            // Room for the job's thread, which wakes every 100 ms at the
            // latest, to see each file's progress before the next one ends.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            return defaultChunkSink()(arguments...);
        });
        expectRateLimited();
        // With the times above these are the start, two reports of progress and the forced end,
        // four in all.
        EXPECT_GT(published.size(), 3u); // progress between the first and the last
        EXPECT_EQ(backup::kJobRunning, published.front().status.status);
        // All chunks are the same size, so the total is simply 8 x 300 or 8 x 10 kilobytes.
        EXPECT_EQ(8 * c.fileSize / 1024, published.front().status.kbTotal);
        EXPECT_EQ(backup::kJobCompleted, published.back().status.status);
        EXPECT_EQ(published.back().status.kbComplete, published.back().status.kbTotal);
    }
}

TEST_F(FileProcessorTest, KeyFailuresReachTheCallerBeforeAnythingIsRecorded) {
    // A value the job has no key for. The cast is needed as no enumerator is used for it.
    const auto typeThree = static_cast<data::BackupPlan::SharingPolicy>(3);
    const std::string unknownType = seed.addPlan(Plan::named("P", 100, typeThree));
    seed.addFile(unknownType, tree.file("f", 100));
    seed.createJob(unknownType);
    auto task = runOnQueue(unknownType);
    // On the queue the exception cannot reach the test, so the task keeps it; the second half
    // below runs on this thread and catches it directly.
    ASSERT_TRUE(task->lastException());
    EXPECT_EQ("Failed to retrieve cipher key, unknown encryption type", task->lastException()->message());

    const std::string poolKey = seed.addPlan(Plan::named("Q"));
    seed.createJob(poolKey);
    // The reply is lined up for the next request to the service, which is the one for the pool's
    // key.
    seed.service->scriptReply(ScriptedReply::jsonError(500, "pool locked"));
    try {
        runHere(poolKey);
        ADD_FAILURE() << "no exception";
    } catch (const Poco::Exception& exception) {
        // Only the beginning is compared, because the text after it comes from the service's
        // answer.
        EXPECT_EQ(0u, exception.message().rfind("Failed to retrieve cipher key - ", 0)) << exception.message();
    }
    // Covers both plans: the key is fetched before the job writes its first event or sends a
    // chunk.
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(requests("PUT").empty());
}

TEST_F(FileProcessorTest, TheUserKeyEncryptsTheChunksOfEncryptionTypeOne) {
    const std::vector<unsigned char> userKey(32, 0x42);
    // The key has to be in place before the job runs, as the job looks it up at its start.
    seed.storeUserKey(userKey);
    const std::string plan = seed.addPlan(Plan::named("P", 100, data::BackupPlan::kUserKey));
    const data::FileInfo file = seed.addFile(plan, tree.file("f", 5000, Content::Mixed, 4));
    seed.createJob(plan);
    runHere(plan);
    // The fixture decrypts with this member. Replacing it makes the check succeed only if the
    // chunks were encrypted with the user's key and not with the pool's.
    key = userKey;
    expectStoredChunks(file, Content::Mixed, 4, {5000});
    // The version records which kind of key it needs, so that a restore can choose the right one.
    EXPECT_EQ(1, seed.catalog->versions(file).front().encryptionKeyID);
}

// Settings under which only the newest version of a file survives pruning, so each new version has
// exactly one older version to remove.
Plan keepingOneVersion() {
    Plan settings;
    settings.versionPolicyType = 2; // keep versions
    settings.versionPolicyParams = "1";
    return settings;
}

TEST_F(FileProcessorTest, VersionPruningPrunesAFileAsSoonAsItsNewVersionIsStored) {
    // Never used by name, but it must live through both jobs: the pruning checked below takes
    // place while it exists.
    const backup::tasks::VersionPolicyMaintenanceNotification pruning;
    const std::string plan = seed.addPlan(keepingOneVersion());
    const std::string path = tree.file("f", 3000, Content::Incompressible, 1);
    data::FileInfo file = seed.addFile(plan, path);
    seed.createJob(plan);
    runOnQueue(plan);
    const std::uint64_t firstVersion = seed.catalog->versions(file).front().id;

    // Same length but another seed, so the second version is a different chunk and the first one
    // is no longer needed.
    tree.file("f", 3000, Content::Incompressible, 2);
    // The first job has updated the row, so it is read again before the mark is set; saving the
    // older copy would undo those updates.
    file = seed.reread(file);
    file.hasChanged = true;
    seed.save(file);
    seed.createJob(plan);
    runOnQueue(plan);

    const auto versions = seed.catalog->versions(file);
    ASSERT_EQ(1u, versions.size());
    // One version could also mean that the new one had been pruned, so the ids are compared.
    EXPECT_NE(firstVersion, versions.front().id);
    EXPECT_EQ(1u, requests("DELETE").size()); // the first version's chunk, released
    EXPECT_EQ(1u, seed.service->chunkCount());
}

// Pruning after each stored version shares one run per job: every file is
// pruned (more files than are announced together), and a file type the
// catalog lacks is logged once per job.
TEST_F(FileProcessorTest, PruningRunsOncePerJobForItsFiles) {
    const backup::tasks::VersionPolicyMaintenanceNotification pruning;
    const std::string plan = seed.addPlan(keepingOneVersion());
    std::vector<data::FileInfo> files;
    // Three hundred files are meant to be more than one batch of announcements, so files beyond
    // the first batch are covered too.
    for (int n = 0; n < 300; ++n) {
        const std::string name = "f" + std::to_string(n);
        data::FileInfo file = seed.addFile(plan, tree.file(name, 3000, Content::Incompressible, 1));
        // A type id the catalog has no row for, shared by all files. Pruning each file in a run of
        // its own would log the gap 300 times per job.
        file.fileTypeID = 4242;
        seed.save(file);
        files.push_back(seed.reread(file));
    }
    test::TraceCapture trace;
    for (int round = 1; round <= 2; ++round) {
        for (data::FileInfo& file : files) {
            // The round is the content's seed, so the second round replaces every file's content
            // with another one of the same length.
            tree.file(file.sourcePath.substr(file.sourcePath.rfind('/') + 1), 3000, Content::Incompressible, round);
            file = seed.reread(file);
            file.hasChanged = true;
            seed.save(file);
        }
        seed.createJob(plan);
        runOnQueue(plan);
        // The trace keeps growing over the rounds, so the expected count is 1 after the first job
        // and 2 after the second.
        EXPECT_EQ(static_cast<std::size_t>(round), trace.count("No FileType record for FileTypeID = 4242"));
    }
    for (const data::FileInfo& file : files)
        EXPECT_EQ(1u, seed.catalog->versions(file).size()) << file.sourcePath;
    // One release per file for its first version. The files have equal contents, but each holds
    // the chunk under its own origin, so one request could not release them all.
    EXPECT_EQ(files.size(), requests("DELETE").size());
}

// A service that dies mid-job: nothing is stored, the job ends failed, and
// what its refused releases left behind goes when the next job starts.
TEST_F(FileProcessorTest, AJobThatStoredNothingEndsFailedAndItsLeftoversGoWithTheNextJob) {
    const std::string plan = seed.addPlan(Plan::named("P"));
    std::vector<data::FileInfo> files;
    // Gives each file its own content, so that none of the nine chunks can stand in for another
    // when they are counted at the end.
    std::uint32_t contentSeed = 1;
    for (const char* name : {"a", "b", "c"})
        files.push_back(seed.addFile(plan, aged(tree.file(name, 3 * kMiB, Content::Incompressible, contentSeed++))));
    seed.createJob(plan);
    int puts = 0;
    runHere(plan, [&](auto&&... arguments) {
        // The service goes away at the second send. A file needs three chunks here, so no file can
        // have been completed by then.
        if (++puts == 2)
            seed.service->stopListening();
        return defaultChunkSink()(arguments...);
    });
    EXPECT_TRUE(hasEvent("Backup for P completed: 0 succeeded 3 failed")) << ::testing::PrintToString(events());
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(backup::kJobFailed, published.back().status.status);
    // A failed job also reports when it ended; within the last minute is close enough for a check.
    EXPECT_GT(published.back().status.lastEndTime, Poco::DateTime() - Poco::Timespan(60, 0));
    // Releasing a version needs the service, which is gone, so all three rows stay at status 1 as
    // a reminder of what has to be released.
    EXPECT_EQ(3, seed.count("StoredFileVersion WHERE status = 1"));
    // How many chunks each file made before its failure was seen depends on its sends' timing.
    EXPECT_GE(seed.count("ChunkInfo"), 3);
    // The chunk rows that remain belong to those three versions, which is how the next job can
    // find them.
    EXPECT_EQ(0, seed.count("ChunkInfo WHERE storedFileVersionID NOT IN "
                           "(SELECT id FROM StoredFileVersion WHERE status = 1)"));

    seed.service->resumeListening();
    published.clear();
    seed.createJob(plan);
    runHere(plan);
    EXPECT_EQ(backup::kJobCompleted, published.back().status.status);
    // The second job has released the leftovers as well as storing the files anew.
    EXPECT_EQ(0, seed.count("StoredFileVersion WHERE status = 1"));
    EXPECT_EQ(0, seed.count("ChunkInfo WHERE storedFileVersionID NOT IN (SELECT id FROM StoredFileVersion)"));
    for (const data::FileInfo& file : files) {
        ASSERT_EQ(1u, seed.catalog->versions(file).size());
        EXPECT_EQ(data::StoredFileVersion::StatusStored, seed.catalog->versions(file).front().status);
        EXPECT_FALSE(seed.reread(file).hasChanged);
    }
    // Three files of three chunks. A tenth would be one accepted in the first job and never
    // released.
    EXPECT_EQ(9u, seed.service->chunkCount());
}

TEST_F(FileProcessorTest, AVersionWhoseReleaseFailsAgainStaysForTheNextJob) {
    const std::string plan = seed.addPlan(Plan::named("P"));
    const data::FileInfo file = seed.addFile(plan, aged(tree.file("f", 3 * kMiB)));
    seed.createJob(plan);
    // The second chunk is refused, so the version has to be released; the first release request is
    // refused as well, which leaves its row at status 1.
    seed.service->scriptPutReply(2, ScriptedReply::jsonError(500, "disk full"));
    seed.service->scriptDeleteReply(1, ScriptedReply::jsonError(500, "busy"));
    runHere(plan);
    ASSERT_EQ(1, seed.count("StoredFileVersion WHERE status = 1"));

    // The next job tries the release first and is turned away again.
    seed.service->scriptDeleteReply(1, ScriptedReply::jsonError(500, "still busy"));
    seed.createJob(plan);
    // The sink refuses everything, so this job stores nothing of its own, and the one remaining
    // row is the old leftover.
    runHere(plan, [](auto&&...) { return false; });
    EXPECT_EQ(1, seed.count("StoredFileVersion WHERE status = 1"));
    EXPECT_TRUE(seed.reread(file).hasChanged);

    // With no more scripted failures the third job releases the leftover and stores the file, so a
    // single stored version remains.
    seed.createJob(plan);
    runHere(plan);
    EXPECT_EQ(0, seed.count("StoredFileVersion WHERE status = 1"));
    ASSERT_EQ(1u, seed.catalog->versions(file).size());
    EXPECT_EQ(data::StoredFileVersion::StatusStored, seed.catalog->versions(file).front().status);
}

TEST_F(FileProcessorTest, ASizeSkipRecordIsNoLeftover) {
    // A limit of 0 skips the file of 5,000 bytes.
    const std::string plan = seed.addPlan(Plan::named("P", 0));
    const data::FileInfo file = seed.addFile(plan, tree.file("f", 5000));
    seed.createJob(plan);
    runHere(plan);
    ASSERT_EQ(1u, seed.catalog->versions(file).size());
    const data::StoredFileVersion skipped = seed.catalog->versions(file).front();
    // The skip row has the same status as an unfinished version; the skip state alone keeps the
    // next job's clean-up from removing it.
    EXPECT_EQ(data::StoredFileVersion::SkippedForSize, skipped.skipState);
    seed.createJob(plan);
    runHere(plan);
    // The same id shows that the row was kept, not deleted and written again.
    EXPECT_EQ(skipped.id, seed.catalog->versions(file).front().id);
}

TEST_F(FileProcessorTest, AFinishedJobWhoseRowCannotBeDeletedEndsTheRun) {
    TraceCapture trace;
    trace.attach();
    const std::string plan = seed.addPlan(Plan::named("P"));
    seed.addFile(plan, tree.file("f", 100));
    const data::BackupJob job = seed.createJob(plan);
    {
        Poco::Data::Session session = seed.session();
        // The trigger makes SQLite refuse to delete a job row, which leaves the finished job in
        // the catalog.
        session << "CREATE TRIGGER keepJobs BEFORE DELETE ON BackupJob BEGIN SELECT RAISE(ABORT, 'kept'); END",
            Poco::Data::Keywords::now;
    }
    runHere(plan); // returns instead of taking the same job again and again
    std::size_t ends = 0;
    for (const Publication& publication : published)
        ends += publication.status.status == backup::kJobCompleted;
    // Counts completed ends, since a processor that took the same job again would publish another.
    EXPECT_EQ(1u, ends);
    // The failure is logged once, with the job's id and the plan's name, followed by the reason
    // given by the database.
    EXPECT_EQ(1u, trace.countStartingWith("unable to delete finished backup job " + job.jobID + " of plan P: "));
}

TEST_F(FileProcessorTest, ACancelDuringTheLastFileEndsTheJobCancelled) {
    const std::string plan = seed.addPlan(Plan::named("P"));
    seed.addFile(plan, tree.file("a", 2000));
    seed.addFile(plan, tree.file("b", 2000));
    seed.createJob(plan);
    int puts = 0;
    runOnQueue(plan, [&](auto&&... arguments) {
        // The second of two single-chunk files is being sent when the cancel comes, so no work is
        // left that the cancel could prevent.
        if (++puts == 2)
            queued->cancel();
        return defaultChunkSink()(arguments...);
    });
    EXPECT_EQ(2, puts);
    // Both uploads were accepted and count, yet the job is reported as cancelled: the cancel
    // decides the end, not whether files remain.
    EXPECT_TRUE(hasEvent("Backup for P canceled: 2 succeeded")) << ::testing::PrintToString(events());
    for (const std::string& event : events())
        EXPECT_EQ(std::string::npos, event.find("completed")) << event;
    for (const Publication& publication : published)
        EXPECT_NE(backup::kJobCompleted, publication.status.status);
    EXPECT_EQ(backup::kJobCancelled, published.back().status.status);
}

// A cancel reaches every worker at once (in the middle of a large file, or of
// many small ones): no upload begins after it but those already under way,
// and the job ends long before the same job run to
// its end (timed in this run, so that a loaded machine slows both alike); the
// uploads counted after the cancel show it reached the workers at once, the
// wall bound only that nothing waited for the job's remaining work. It leaves no staged chunk and no version at
// status 1 behind; the next job stores every file.
TEST_F(FileProcessorTest, ACancelEndsAJobOfSeveralWorkersAtOnce) {
    constexpr int kWorkers = 4;
    // Late enough for all the workers to be busy when the cancel comes, and early enough to leave
    // nearly the whole job undone.
    constexpr int kPutsBeforeTheCancel = 20;
    useWorkers(kWorkers);
    // One case has a file of many slices that several workers share, the other many files of one
    // chunk. The plan's limit of 1,000 MiB lets the large file through.
    struct Case {
        const char* name;
        std::uint64_t largeSize; // 0: none
        int smallFiles;
    } cases[] = {{"a 300 MiB file", 300 * kMiB, 40}, {"5,000 small files", 0, 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string plan = seed.addPlan(Plan::named(c.name, 1000));
        const std::string folder = std::string(c.name) + "/";
        std::vector<data::FileInfo> files;
        if (c.largeSize != 0)
            files.push_back(seed.addFile(plan, aged(tree.file(folder + "large", c.largeSize, Content::Mixed, 3))));
        for (int i = 0; i < c.smallFiles; ++i)
            files.push_back(seed.addFile(
                plan, aged(tree.file(folder + "small" + std::to_string(i), 1024 + i % 7 * 1000,
                                     Content::Incompressible, static_cast<std::uint32_t>(i)))));
        seed.createJob(plan);
        published.clear();
        std::atomic<int> puts{0};
        // Zero means that no cancel has happened yet; the check after the run relies on it to show
        // that the cancel was reached.
        std::atomic<std::uint32_t> cancelledAt{0};
        // Built by hand and not through runOnQueue, because the sink needs the task's own
        // interrupter: uploads made without it would not be cut short by the cancel.
        auto task = boost::make_shared<BackupJobTask>(
            seed.identity, plan, BackupJobTask::SinkMaker([&](platform::SocketInterrupter* interrupter) -> ChunkSink {
                return [&, interrupter](auto&&... arguments) {
                    // The counter is atomic and each value is seen by one caller, so exactly one
                    // send cancels the task.
                    if (++puts == kPutsBeforeTheCancel && !cancelledAt) {
                        cancelledAt = platform::tickCount();
                        queued->cancel();
                    }
                    return defaultChunkSink(interrupter)(arguments...);
                };
            }));
        queued = task;
        TaskQueue::instance().queue(task);
        ASSERT_TRUE(task->waitForDone(120000));
        // Measured from the cancel to the end of the task. The unsigned difference stays right if
        // the tick counter wraps.
        const std::uint32_t cancelTook = platform::tickCount() - cancelledAt.load();
        ASSERT_NE(0u, cancelledAt.load());
        // Besides the one that cancels: those the other senders, and workers
        // finding the senders' queue full, had begun.
        EXPECT_LE(static_cast<std::size_t>(puts.load()),
                  kPutsBeforeTheCancel + ChunkSender::threadsFor(kWorkers) + kWorkers - 1);
        EXPECT_EQ(backup::kJobCancelled, published.back().status.status);
        EXPECT_TRUE(temporaryFolderEmpty());
        // Versions begun but not finished must have been released by the cancelled job itself,
        // without waiting for the next one.
        EXPECT_EQ(0, seed.count("StoredFileVersion WHERE status = 1"));
        EXPECT_EQ(0, seed.count("ChunkInfo WHERE storedFileVersionID NOT IN (SELECT id FROM StoredFileVersion)"));

        // The agent's cancel deletes the job's rows; the next job is made anew
        // over the files still marked.
        ASSERT_NO_FATAL_FAILURE(deleteJobsOf(plan));
        seed.createJob(plan);
        // The second job also provides the time to compare with, on the same machine and under the
        // same load.
        const std::uint32_t wholeJobStart = platform::tickCount();
        runHere(plan);
        const std::uint32_t wholeJobTook = platform::tickCount() - wholeJobStart;
        // At least five seconds are allowed, so a fast whole job does not make the bound too
        // tight: 4,000 ms for the whole job still allows 5,000, while 30,000 ms allows 15,000.
        EXPECT_LT(cancelTook, std::max(5000u, wholeJobTook / 2)) << "the whole job took " << wholeJobTook << " ms";
        EXPECT_EQ(backup::kJobCompleted, published.back().status.status);
        for (const data::FileInfo& file : files) {
            const auto versions = seed.catalog->versions(file);
            // One version per file: files stored before the cancel were not taken again, and the
            // others left nothing behind.
            ASSERT_EQ(1u, versions.size()) << file.sourcePath;
            EXPECT_EQ(data::StoredFileVersion::StatusStored, versions.front().status);
        }
        EXPECT_TRUE(temporaryFolderEmpty());
    }
}

TEST_F(FileProcessorTest, AJobThatCannotBeReadEndsTheRunAsFailed) {
    const std::string plan = seed.addPlan(Plan::named("P"));
    seed.addFile(plan, tree.file("f", 100));
    seed.createJob(plan);
    {
        Poco::Data::Session session = seed.session();
        // The job's own row can still be read, but the list of its files cannot.
        session << "DROP TABLE BackupJobFiles", Poco::Data::Keywords::now;
    }
    runHere(plan); // returns instead of taking the same job again and again
    // A single failed status, with no start before it, since the job could not be loaded.
    ASSERT_EQ(1u, published.size());
    EXPECT_EQ(backup::kJobFailed, published[0].status.status);
    EXPECT_EQ(plan, published[0].status.backupPlanGUID);
    // The row is still there, so a loop that ran until no job was left would never end.
    EXPECT_EQ(1, seed.count("BackupJob"));
}

// One failed COMMIT among a job's first ten, four workers on small files and
// files of several chunks: the files with a write in it fail, and nothing
// another file's rows took from it is ever taken for theirs.
TEST_F(FileProcessorTest, AFailedCommitFailsOnlyItsOwnFilesAndNothingWrongIsStored) {
    useWorkers(4);
    // Each round fails a different commit, from the first to the tenth, so the failure falls on
    // different kinds of rows and files.
    for (std::uint64_t failing = 1; failing <= 10; ++failing) {
        SCOPED_TRACE("commit " + std::to_string(failing) + " fails");
        const std::string name = "n" + std::to_string(failing);
        const std::string plan = seed.addPlan(Plan::named(name));
        std::vector<data::FileInfo> files;
        for (std::uint32_t i = 0; i < 80; ++i) {
            // The first 72 files have up to 4,096 bytes. The last eight have between 2 and 3 MiB
            // and so several chunks: for i = 72 it is 2,097,152 + 200,456 bytes, which makes
            // three.
            const std::uint64_t size = i < 72 ? (i * 577 + failing * 31) % 4097 : 2 * kMiB + (i * 104729) % kMiB;
            const Content content = i % 2 ? Content::Incompressible : Content::Mixed;
            files.push_back(seed.addFile(
                plan, aged(tree.file(name + "/f" + std::to_string(i), size, content,
                                     static_cast<std::uint32_t>(failing * 100 + i)))));
        }
        seed.createJob(plan);
        // The record of the previous round would otherwise be counted among this round's files.
        stored.clear();
        published.clear();
        {
            // The block ends the failures before the checks below use the catalog.
            const FailingCommits failingCommit([failing](std::uint64_t commit) { return commit == failing; });
            runHere(plan);
        }
        // How many files share the failed commit depends on timing, so the check derives the
        // expected numbers from what was stored.
        expectFailuresCountedAndNothingWrongStored(name, files);
    }
}

// A worker never waits for its chunks' commit: while the first COMMIT is
// held, one worker makes the chunks of every file (each waits in memory for
// its rows' commit); once it returns, all are sent and stored.
TEST_F(FileProcessorTest, AWorkerMakesItsNextFilesWhileItsChunksWaitForTheirCommit) {
    useWorkers(1);
    const std::string plan = seed.addPlan(Plan::named("P"));
    constexpr std::uint32_t kFiles = 8;
    // Incompressible, so a chunk in memory takes about as much as its file and the budget shows
    // how many have been made.
    constexpr std::uint64_t kBytes = 4000;
    std::vector<data::FileInfo> files;
    for (std::uint32_t i = 0; i < kFiles; ++i)
        files.push_back(seed.addFile(
            plan, aged(tree.file("f" + std::to_string(i), kBytes, Content::Incompressible, i))));
    seed.createJob(plan);
    ChunkBytesBudget& budget = ChunkBytesBudget::shared();
    // The budget is shared by the whole process, so usage is measured against what was free before
    // the job.
    const std::uint64_t free = budget.available();
    bool allMadeMeanwhile = false;
    {
        // Holds the first commit until 8 x 4,000 = 32,000 bytes are taken from the budget, which
        // needs the chunks of all eight files at once. Meanwhile no chunk can be sent, as none has
        // its rows committed.
        const FailingCommits heldFirstCommit([&](std::uint64_t commit) {
            if (commit == 1) {
                // Without a limit a worker that did wait for its commit would hang the test; so it
                // goes on after 20 seconds and fails at the check below.
                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!allMadeMeanwhile && std::chrono::steady_clock::now() < giveUp) {
                    allMadeMeanwhile = free - budget.available() >= kFiles * kBytes;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            // No commit fails here; the first one is only late.
            return false;
        });
        runHere(plan);
    }
    EXPECT_TRUE(allMadeMeanwhile);
    EXPECT_TRUE(hasEvent("Backup for P completed: 8 succeeded"));
    for (const data::FileInfo& file : files)
        EXPECT_TRUE(restoresExactly(file)) << file.sourcePath;
}

// Every chunk accepted, then the commits of the files' closing rows fail:
// no file counts as stored, each is released and stays marked, and the next
// job stores them all. (Each worker's upload waits for the others', so that
// no file's closing rows are committed before the last chunk is accepted.)
TEST_F(FileProcessorTest, FilesWhoseClosingRowsFailToCommitAreFailuresTakenByTheNextJob) {
    // One worker for each of the three files. With fewer, the sends that wait for each other below
    // could not all be under way.
    useWorkers(3);
    const std::string plan = seed.addPlan(Plan::named("P"));
    std::vector<data::FileInfo> files;
    for (std::uint32_t i = 0; i < 3; ++i)
        files.push_back(seed.addFile(plan, aged(tree.file("f" + std::to_string(i), 1000 + i, Content::Mixed, i))));
    seed.createJob(plan);
    std::mutex putLock;
    std::condition_variable putDone;
    int puts = 0;
    {
        const FailingCommits closingCommits([&](std::uint64_t) {
            std::lock_guard<std::mutex> lock(putLock);
            // The commits of the chunk rows come before the sends and succeed. From the third
            // accepted send on each commit fails, and those are the ones with the closing rows.
            return puts == 3;
        });
        runHere(plan, [&](auto&&... arguments) {
            // Uploaded before the lock is taken, so the sends can run side by side.
            const bool accepted = defaultChunkSink()(arguments...);
            std::unique_lock<std::mutex> lock(putLock);
            ++puts;
            putDone.notify_all();
            // The wait lets go of the lock, so the other sends can count themselves. After 60
            // seconds it gives up, and the case fails at its checks instead of hanging.
            putDone.wait_for(lock, std::chrono::seconds(60), [&] { return puts == 3; });
            return accepted;
        });
    }
    expectFailuresCountedAndNothingWrongStored("P", files);
    // The helper accepts any split between stored and failed files; this case demands that none
    // was stored or announced.
    EXPECT_TRUE(stored.empty());
    // The service had accepted all three chunks, so each of them must have been released again.
    EXPECT_EQ(0u, seed.service->chunkCount());

    stored.clear();
    seed.createJob(plan);
    runHere(plan);
    EXPECT_TRUE(hasEvent("Backup for P completed: 3 succeeded"));
    for (const data::FileInfo& file : files) {
        EXPECT_TRUE(restoresExactly(file)) << file.sourcePath;
        EXPECT_FALSE(seed.reread(file).hasChanged) << file.sourcePath;
    }
}

// What two jobs leave in the catalog for each kind of entry (ids and times
// aside): new, changed, gone, a link, a file under 1 KiB, one skipped for its
// size, and one whose size the monitor records while it is uploaded.
TEST_F(FileProcessorTest, EachKindOfEntryLeavesTheSameRows) {
    // The limit of 1 MiB makes "big", one byte larger, the file that is skipped.
    const std::string plan = seed.addPlan(Plan::named("P", 1));
    const std::vector<std::string> names = {"new", "tiny", "changed", "gone", "link", "big", "during"};
    std::map<std::string, data::FileInfo> rows;
    rows["new"] = seed.addFile(plan, aged(tree.file("new", 5000, Content::Mixed, 1)));
    rows["tiny"] = seed.addFile(plan, aged(tree.file("tiny", 500, Content::Compressible, 2)));
    rows["changed"] = seed.addFile(plan, aged(tree.file("changed", 3000, Content::Incompressible, 3)));
    rows["gone"] = seed.addFile(plan, aged(tree.file("gone", 100, Content::Compressible, 4)));
    rows["link"] = seed.addFile(plan, aged(tree.link("link", "new")));
    rows["big"] = seed.addFile(plan, aged(tree.file("big", kMiB + 1, Content::Compressible, 5)));
    rows["during"] = seed.addFile(plan, aged(tree.file("during", 2000, Content::Mixed, 6)));
    const std::string duringOrigin = rows["during"].fileInfoGUID + ".";
    // The monitor's record of a save it saw while the file was uploaded.
    const ChunkSink sink = [&](const VaultRingID& pool, const DHTID& id, std::int32_t size, std::int32_t copies,
                               const UserID& owner, const std::string& origin, const std::vector<std::string>& at,
                               std::istream& input) {
        // Written with a session of its own, as the sink runs on a sender's thread. Both jobs use
        // this sink, so the file is marked again each time.
        if (origin.rfind(duringOrigin, 0) == 0) {
            Poco::Data::Session session = seed.session();
            session << "UPDATE FileInfo SET latestFileSize = 2222, hasChanged = 1 WHERE fileInfoGUID = ?",
                Poco::Data::Keywords::bind(rows["during"].fileInfoGUID), Poco::Data::Keywords::now;
        }
        return defaultChunkSink()(pool, id, size, copies, owner, origin, at, input);
    };
    seed.createJob(plan);
    runHere(plan, sink);

    // Only two files are changed between the jobs. "during" is still marked from its upload and
    // needs no help.
    aged(tree.file("changed", 4000, Content::Incompressible, 7));
    std::filesystem::remove(rows["gone"].sourcePath);
    for (const char* name : {"changed", "gone"}) {
        data::FileInfo row = seed.reread(rows[name]);
        row.hasChanged = true;
        seed.save(row);
    }
    seed.createJob(plan);
    runHere(plan, sink);

    std::map<std::string, std::string> described;
    for (const std::string& name : names) {
        const data::FileInfo row = seed.reread(rows[name]);
        std::ostringstream text;
        text << "changed " << row.hasChanged << " size " << row.latestFileSize << " skipped "
             << row.latestSkippedFlag << " latest " << row.latestFileVersionNum << " count " << row.numVersions;
        for (const data::StoredFileVersion& version : seed.catalog->versions(row)) {
            text << " | " << version.versionNumber << " status " << version.status << " size " << version.size
                 << " link '" << version.symLinkPath << "' skip " << version.skipState << " copies "
                 << version.replicationCount;
            for (const data::ChunkInfo& chunk : seed.catalog->chunks(version))
                text << " / " << chunk.ordinal << " " << chunk.size << " " << chunk.offsetInFile << " "
                     << chunk.plainTextDigest().substr(0, 8);
        }
        described[name] = text.str();
    }
    // After the row's own fields each " | " begins a version and each " / " a chunk: ordinal,
    // size, offset and the first eight digits of the digest. A deletion takes a version number but
    // is not counted, so "gone" has latest 2 and count 1. A link's size is the length of its
    // target, 3 for "new". "big" is looked at by both jobs and gets a skip row from each.
    const std::map<std::string, std::string> expected = {
        {"new", "changed 0 size 5000 skipped 0 latest 1 count 1 | 1 status 2 size 5000 link '' skip 0 copies 1 / 1 "
                "5000 0 fb8c5982"},
        {"tiny", "changed 0 size 500 skipped 0 latest 1 count 1 | 1 status 2 size 500 link '' skip 0 copies 1 / 1 "
                 "500 0 543749b3"},
        {"changed", "changed 0 size 4000 skipped 0 latest 2 count 2 | 1 status 2 size 3000 link '' skip 0 copies 1 "
                    "/ 1 3000 0 15837751 | 2 status 2 size 4000 link '' skip 0 copies 1 / 1 4000 0 588008d5"},
        {"gone", "changed 0 size 0 skipped 0 latest 2 count 1 | 1 status 2 size 100 link '' skip 0 copies 1 / 1 100 "
                 "0 a6b657ea | 2 status 3 size 0 link '' skip 0 copies 1"},
        {"link", "changed 0 size 3 skipped 0 latest 1 count 1 | 1 status 2 size 3 link 'new' skip 0 copies 1"},
        {"big", "changed 0 size 1048577 skipped 1 latest 2 count 2 | 1 status 1 size 1048577 link '' skip 1 copies 1 "
                "| 2 status 1 size 1048577 link '' skip 1 copies 1"},
        // The size recorded during the upload stays, and so does its mark: each
        // job takes the file again.
        {"during", "changed 1 size 2222 skipped 0 latest 2 count 2 | 1 status 2 size 2000 link '' skip 0 copies 1 / 1 "
                   "2000 0 7a4ddc07 | 2 status 2 size 2000 link '' skip 0 copies 1 / 1 2000 0 7a4ddc07"},
    };
    for (const std::string& name : names)
        EXPECT_EQ(expected.at(name), described[name]) << name;
    Poco::Data::Session session = seed.session();
    std::vector<std::int64_t> kilobytes, counts;
    // One activity row per job, sorted by start time, so the first job's figures come first.
    session << "SELECT kbBackedUp, filesBackedUp FROM BackupJobActivity WHERE backupPlanGUID = ? ORDER BY startTime",
        Poco::Data::Keywords::into(kilobytes), Poco::Data::Keywords::into(counts), Poco::Data::Keywords::bind(plan),
        Poco::Data::Keywords::now;
    // Each file's kilobytes, 1 for one under 1 KiB (a link and a deletion record too); a skip adds none.
    EXPECT_EQ(std::vector<std::int64_t>({10, 5}), kilobytes);
    // The first job adds 4 + 1 + 2 + 1 + 1 + 1 = 10 kilobytes for new, tiny, changed, gone, link
    // and during, hence six files. The second adds 3 for changed, 1 for the deletion and 1 for
    // during, hence 5 and three.
    EXPECT_EQ(std::vector<std::int64_t>({6, 3}), counts);
    EXPECT_EQ(0, seed.count("BackupJobFiles"));
}

// One chunk's PUT is held at the double while another chunk of the same file
// fails: the file's release waits for the held send to end, so no chunk is
// left held at the double under an origin no row names.
TEST_F(FileProcessorTest, AFailedSendReleasesItsFileOnlyOnceEverySendOfTheFileHasEnded) {
    const std::string plan = seed.addPlan(Plan::named("P"));
    const data::FileInfo file = seed.addFile(plan, aged(tree.file("f", 3 * kMiB, Content::Incompressible, 1)));
    seed.createJob(plan);
    // From here on the double takes a PUT but keeps back its reply, so that send stays open until
    // the replies are released.
    seed.service->holdPutReplies();
    std::thread releaser;
    std::atomic<bool> heldWhenFailed{false};
    runHere(plan, [&](const VaultRingID& pool, const DHTID& id, std::int32_t size, std::int32_t copies,
                      const UserID& owner, const std::string& origin, const std::vector<std::string>& at,
                      std::istream& input) {
        // The origin ends in the chunk's ordinal. Chunk 2 is the one that fails; the others go to
        // the double and are held there.
        if (origin.substr(origin.rfind('.')) != ".2")
            return defaultChunkSink()(pool, id, size, copies, owner, origin, at, input);
        // Makes sure that another send of the file is really open before this one fails; otherwise
        // the case would prove nothing.
        heldWhenFailed = seed.service->waitForHeldPut(std::chrono::seconds(20));
        // The replies are released by another thread 300 ms later, so that the failure returned
        // below is known to the job while the other send is still open.
        releaser = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            seed.service->releasePutReplies();
        });
        return false;
    });
    // The thread exists only if chunk 2 was sent. Destroying a thread that was not joined would
    // end the program.
    if (releaser.joinable())
        releaser.join();
    EXPECT_TRUE(heldWhenFailed);
    EXPECT_TRUE(hasEvent("Backup for P completed: 0 succeeded 1 failed")) << ::testing::PrintToString(events());
    EXPECT_TRUE(seed.reread(file).hasChanged);
    // The release succeeded in full, so not even a row at status 1 remains.
    EXPECT_EQ(0, seed.count("StoredFileVersion"));

    Poco::Data::Session session = seed.session();
    const std::map<std::string, ChunkRow> rows = chunkRowsByOrigin(session);
    const std::vector<RecordedRequest> puts = requests("PUT");
    EXPECT_GE(puts.size(), 1u);
    for (const RecordedRequest& put : puts) {
        const std::string chunkID = put.path.substr(put.path.rfind('/') + 1);
        const auto held = seed.service->chunk(seed.identity.vaultringID, chunkID, 0);
        // A chunk that was released is no longer at the double, which is the expected outcome.
        if (!held)
            continue;
        // A chunk still held must belong to a chunk row. No version is left in the catalog, so
        // there are no such rows, and any chunk still held fails here.
        for (const auto& [owner, origin] : held->holders)
            EXPECT_TRUE(rows.count(origin)) << "chunk " << chunkID << " held under " << origin;
    }
}

// A cancel while eight workers' sends are held at the double (the job cannot
// end on its own): the sends under way are cut short, queued ones are never
// begun, and the job ends within a second; nothing staged is left, and the
// next job stores every file with nothing left at status 1.
TEST_F(FileProcessorTest, ACancelWithSendsInFlightEndsTheJobWithinASecond) {
    useWorkers(8);
    const std::string plan = seed.addPlan(Plan::named("P", 1000));
    std::vector<data::FileInfo> files;
    // A file of many slices and many small files together keep all eight workers supplied until
    // the cancel.
    files.push_back(seed.addFile(plan, aged(tree.file("large", 24 * kMiB, Content::Mixed, 1))));
    for (std::uint32_t i = 0; i < 300; ++i)
        files.push_back(seed.addFile(
            plan, aged(tree.file("f" + std::to_string(i), 1500 + i * 37, Content::Incompressible, i + 2))));
    seed.createJob(plan);
    seed.service->holdPutReplies();
    // The empty sink leaves the processor with its own, so the case covers the way a job
    // ordinarily passes its interrupter to the uploads.
    auto task = boost::make_shared<BackupJobTask>(seed.identity, plan, ChunkSink{});
    queued = task;
    TaskQueue::instance().queue(task);
    // The cancel is of interest only once a send is open at the double, so the case waits for that
    // first.
    ASSERT_TRUE(seed.service->waitForHeldPut(std::chrono::seconds(30)));
    // Time for the workers to fill the senders' queue and be held in sends of their own.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cancelled = std::chrono::steady_clock::now();
    task->cancel();
    // Waits far longer than the second allowed, so a slow end is reported with its real duration.
    const bool ended = task->waitForDone(30000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            cancelled);
    // Released only after the wait, so the replies cannot have helped the job to end, and before
    // the ASSERT, so a failure does not leave the double holding them.
    seed.service->releasePutReplies();
    ASSERT_TRUE(ended);
    EXPECT_LT(took.count(), 1000) << "from the cancel to the job's end";
    EXPECT_EQ(backup::kJobCancelled, published.back().status.status);
    EXPECT_TRUE(temporaryFolderEmpty());

    // As the agent's cancel does.
    ASSERT_NO_FATAL_FAILURE(deleteJobsOf(plan));
    seed.createJob(plan);
    // The replies are no longer held, so this job runs to its end and has to clear up what the cut
    // sends may have left.
    runHere(plan);
    EXPECT_EQ(backup::kJobCompleted, published.back().status.status);
    EXPECT_EQ(0, seed.count("StoredFileVersion WHERE status = 1"));
    for (const data::FileInfo& file : files) {
        const auto versions = seed.catalog->versions(file);
        // A second version would mean that a file stored before the cancel was taken again, or
        // that a cut one was not released.
        ASSERT_EQ(1u, versions.size()) << file.sourcePath;
        EXPECT_EQ(data::StoredFileVersion::StatusStored, versions.front().status);
    }
    EXPECT_TRUE(temporaryFolderEmpty());
}

} // namespace
} // namespace zarv::test
