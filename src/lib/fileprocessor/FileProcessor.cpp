#include "fileprocessor/FileProcessor.h"

#include "fileprocessor/JobFileReads.h"
#include "fileprocessor/filechunker/ChunkBytesBudget.h"
#include "fileprocessor/filechunker/ChunkSender.h"
#include "fileprocessor/filechunker/FileEntry.h"
#include "fileprocessor/filechunker/RecentChunks.h"
#include "fileprocessor/filechunker/SlicedFile.h"
#include "fileprocessor/filechunker/ThreadPriority.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/EventLogStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/FileTypeStore.h"
#include "datastore/ScheduleEntryStore.h"
#include "datastore/StorageDestinationStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "filemetadata/FileMetadata.h"
#include "sqliteutils/SqlitePageCache.h"
#include "tasks/Task.h"
#include "tasks/VersionPolicyMaintenanceTask.h"
#include "utils/FreedMemory.h"
#include "utils/MessageFormat.h"
#include "utils/Logging.h"
#include "utils/NotificationCenter.h"
#include "utils/RegistrySettings.h"

#include <Poco/LocalDateTime.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <system_error>
#include <thread>

namespace zarv {

namespace {

constexpr auto kJobEvent = data::EventLogEntry::kJobEvent;
constexpr std::uint32_t kPublishInterval = 1000; // ms
// Committed files are announced (and so pruned) in groups: once this many
// wait, or this long after the last group.
constexpr std::size_t kAnnouncedTogether = 256;
constexpr std::uint32_t kAnnounceInterval = 500; // ms
// Sends waiting for a sender, for each sending thread, before workers send their own.
constexpr std::size_t kQueuedSendsPerSender = 2;
// Chunks made in memory whose rows wait for their commit, before workers wait
// for their own: about two batches' worth (a version's row and a chunk's
// each), each holding its file open (well within the 1,024 descriptors a
// process has by default).
constexpr std::size_t kChunksAwaitingCommit = 256;
// The bytes those chunks and the queued and running sends may hold: past it
// the workers send their own, so that a folder of large files is not held a
// hundred at a time. 2 MiB holds a tree of mid-sized files 4-5 MB lower than
// 4 MiB at the same pace; at 1 MiB the workers wait on their own sends.
constexpr std::size_t kSenderBytes = 2 * 1024 * 1024;

// The job's senders, its committer and the storage service work beside its
// workers: from four processors on, a quarter of them is left to those. On
// eight, six workers kept the pace of eight on trees of small files, with
// 1-5% less processor time and 2-3 MB less memory at the peak.
std::size_t jobWorkerCount() {
    const std::size_t processors = onlineProcessors();
    return std::min(backupWorkerCount(), processors - processors / 4);
}

// The files a batch of the job's writes stored, added to the job's activity
// row once at the batch's end.
class ActivityOfBatch final : public JobCatalogWriter::BatchEnd {
public:
    explicit ActivityOfBatch(const data::BackupJob& job) : job_(job) {}

    void add(std::int64_t kilobytes) {
        kilobytes_ += data::BackupJobStore::countedKilobytes(kilobytes, 1);
        ++files_;
    }
    void write(Poco::Data::Session& session) override {
        data::BackupJobStore(&session).addActivityProgress(job_, job_.startTime, kilobytes_, files_);
    }

private:
    data::BackupJob job_;
    std::int64_t kilobytes_ = 0;
    std::int64_t files_ = 0;
};

const char kActivityKey = 0; // a writer serves one job: one activity row
// One stored file's kilobytes, added with its batch's or at once.
void addActivity(Poco::Data::Session& session, const data::BackupJob& job, std::int64_t kilobytes) {
    if (auto* batch = JobCatalogWriter::batchEnd<ActivityOfBatch>(
            &kActivityKey, [&] { return std::make_unique<ActivityOfBatch>(job); }))
        batch->add(kilobytes);
    else
        data::BackupJobStore(&session).addActivityProgress(job, job.startTime, kilobytes, 1);
}

// What the job's catalog writes cost, for each file stored.
void traceCatalogWork(const JobCatalogWriter::Tally& tally, std::int32_t filesStored) {
    if (tally.commits == 0)
        return;
    const double files = std::max(filesStored, 1);
    const double cpuSeconds = std::chrono::duration<double>(tally.cpu).count();
    logTracef("job catalog: %d files stored in %llu commits (%llu for a waiting caller), %llu pages written (%.2f a "
              "file), %llu read (%.2f a file), committer CPU %.2f s (%.0f us a file)",
              filesStored, static_cast<unsigned long long>(tally.commits),
              static_cast<unsigned long long>(tally.urgentCommits),
              static_cast<unsigned long long>(tally.pagesWritten), static_cast<double>(tally.pagesWritten) / files,
              static_cast<unsigned long long>(tally.pagesRead), static_cast<double>(tally.pagesRead) / files,
              cpuSeconds, cpuSeconds * 1e6 / files);
}

} // namespace

// A stored file's closing rows, shared by their write and the report of its commit.
struct FileProcessor::ClosingRows {
    std::unique_ptr<JobVersionRecorder::Outcome> outcome;
    data::FileInfo file;
    data::BackupJobFile jobFile;
    bool clearMark = false;
    std::int64_t kilobytes = 0;
};

struct FileProcessor::FileUnderWay {
    explicit FileUnderWay(JobCatalogWriter& writer, data::BackupJobFile row)
        : jobFile(std::move(row)), recorder(writer) {}

    data::FileInfo file;
    data::BackupJobFile jobFile;
    JobVersionRecorder recorder;
    std::shared_ptr<FileChunker> chunker;
    std::int64_t kilobytes = 0;
};

FileProcessor::FailureCount FileProcessor::countOf(std::int32_t failureMode) {
    switch (failureMode) {
    case FileChunker::kFailedToOpen:
        return FailureCount::UnableToLock;
    case FileChunker::kFileNotFound:
        return FailureCount::NotFound;
    case FileChunker::kCanceled:
        return FailureCount::Nothing;
    default:
        return FailureCount::Failed;
    }
}

FileProcessor::FileProcessor(const VRIdentifier& identity, const std::string& planGUID, Task* job)
    : identity_(identity), planGUID_(planGUID), job_(job) {}

FileProcessor::~FileProcessor() = default;

void FileProcessor::run() {
    if (!sink_)
        sink_ = defaultChunkSink(interrupter_);
    bool tookAJob = false;
    for (;;) {
        Poco::Data::Session session = data::getBackupSession(identity_);
        if (!session.isConnected())
            return;
        data::BackupPlan plan;
        if (!data::BackupPlanStore(&session).getBackupPlan(planGUID_, plan) || !plan.isValid()) {
            logTrace("Job for backupPlan " + planGUID_ + " terminated, backup plan not found.");
            return;
        }
        std::list<data::BackupJob> jobs;
        if (!data::BackupJobStore(&session).getJobsForPlanExceptStatus(planGUID_, jobs)) {
            logTrace("failed getting jobs for plan " + plan.name);
            return;
        }
        if (jobs.empty()) {
            // A cancel that came before the first job was taken has deleted
            // its row: the job ends cancelled instead of staying shown as preparing.
            if (!tookAJob && isCancelling())
                publishCancelled();
            return;
        }
        tookAJob = true;
        std::vector<data::StorageDestination> destinations;
        data::StorageDestinationStore(&session).getDestinationsForPlan(planGUID_, destinations);
        preferredLocations_.clear();
        for (const data::StorageDestination& destination : destinations)
            preferredLocations_.push_back(destination.storageNodeGUID);
        session.close();

        const data::BackupJob job = jobs.front();
        const JobEnd end = processJob(plan, job);
        if (end == JobEnd::Cancelled || (end == JobEnd::Unfinished && isCancelling())) {
            // Shown before the summary's catalog write, which may wait for the catalog.
            publishCancelled();
            if (end == JobEnd::Cancelled)
                recordSummary(plan.name, "canceled");
            return;
        }
        if (end == JobEnd::Unfinished) {
            // Its rows could not be updated or read: taking it again at once
            // would fail the same way for as long as the database does.
            status_.status = backup::kJobFailed;
            status_.lastEndTime = Poco::DateTime();
            publishEnd(status_);
            return;
        }
        // A job whose row stays would be taken again and again; once the job
        // has left its slot, a new start takes the plan's remaining jobs.
        if (end == JobEnd::FinishedRowKept || ending_)
            return;
    }
}

FileProcessor::JobEnd FileProcessor::processJob(const data::BackupPlan& plan, data::BackupJob job) {
    const AbsTime stopwatch;
    status_.vaultringGUID = identity_.vaultringID;
    status_.backupPlanGUID = planGUID_;
    status_.backupPlanName = plan.name;
    planName_ = plan.name;
    status_.lastStartTime = Poco::DateTime();
    status_.status = backup::kJobRunning;

    succeeded_ = skippedDueToSize_ = unableToLock_ = notFound_ = failed_ = 0;
    kbProcessed_ = 0;
    filesDone_ = 0;

    getCipherKey(identity_, plan.sharingPolicy, cipherKey_);
    abandonLeftoverVersions();

    Poco::Data::Session session = data::getBackupSession(identity_);
    if (!session.isConnected())
        return JobEnd::Unfinished;
    Poco::LocalDateTime next(1900, 1, 1, 0, 0, 0);
    data::ScheduleEntryStore(&session).getNextRunTime(planGUID_, next);
    status_.nextStartTime = next.utc();

    data::BackupJobStore jobs(&session);
    job.status = data::BackupJob::kRunning;
    if (!jobs.updateJob(job))
        return JobEnd::Unfinished;
    // The job's size is read on a connection of its own while this one reads
    // the list: on a job of many files each read takes a second or more.
    std::future<Poco::Int64> size;
    try {
        size = std::async(std::launch::async, [this, job] { return readJobSize(job); });
    } catch (const std::system_error&) {
        // No thread to spare: read after the list.
    }
    data::JobFileList files;
    const bool listed = jobs.getJobFiles(job, files);
    const Poco::Int64 total = size.valid() ? size.get() : listed ? readJobSize(job) : 0;
    if (!listed)
        return JobEnd::Unfinished;

    jobs.startActivity(plan.backupPlanGUID, job, job.startTime);
    kbStep_ = total / 100;

    const auto count = static_cast<std::int32_t>(files.size());
    data::EventLogStore events(&session);
    if (count == 1)
        events.addEvent(kJobEvent, "Backup plan '%s' backing up 1 file.", plan.name.c_str());
    else if (count > 1)
        events.addEvent(kJobEvent, "Backup plan '%s' backing up %d files.", plan.name.c_str(), count);
    // Back to the pool without the pages of the list and its size.
    data::releaseCachedPages(session);
    session.close();

    status_.total = count;
    status_.complete = 0;
    status_.kbComplete = 0;
    status_.kbTotal = static_cast<std::uint64_t>(total);
    publishStatus(true);

    // What the scan and the list's read freed goes back to the system before
    // the workers start, instead of staying in the arenas through the job.
    returnFreedMemory();
    processFiles(job, plan, files);
    // Also a cancel during the last file: its outcome was not counted as a failure.
    if (isCancelling())
        return JobEnd::Cancelled;

    session = data::getBackupSession(identity_);
    data::BackupJobStore endJobs(&session);
    endJobs.setActivityEndTime(job, job.startTime);
    if (count > 0)
        recordSummary(plan.name, "completed");
    status_.kbTotal = status_.kbComplete;
    status_.lastEndTime = Poco::DateTime();
    const bool storedNothing = succeeded_ == 0 && skippedDueToSize_ == 0;
    const bool failedSome = unableToLock_ + notFound_ + failed_ > 0;
    status_.status = count > 0 && storedNothing && failedSome ? backup::kJobFailed : backup::kJobCompleted;
    publishEnd(status_);

    job.endTime = Poco::DateTime();
    job.status = data::BackupJob::kComplete;
    if (!endJobs.deleteJob(job.jobID)) {
        logTrace("unable to delete finished backup job " + job.jobID + " of plan " + plan.name + ": " +
                 endJobs.getLastError());
        return JobEnd::FinishedRowKept;
    }
    logTrace("file processing job took  " + std::to_string(stopwatch.elapsed() / 1000) + " seconds to complete");
    return JobEnd::Finished;
}

Poco::Int64 FileProcessor::readJobSize(const data::BackupJob& job) const {
    Poco::Int64 total = 0;
    try {
        Poco::Data::Session session = data::getBackupSession(identity_);
        if (!session.isConnected() || !data::BackupJobStore(&session).getJobSize(job, total))
            total = 0;
        data::releaseCachedPages(session);
    } catch (const Poco::Exception& exception) {
        // The size only scales the progress: a job without it still runs.
        logException(exception);
        total = 0;
    }
    return total;
}

void FileProcessor::processFiles(data::BackupJob& job, const data::BackupPlan& plan,
                                 const data::JobFileList& files) {
    JobCatalogWriter writer(data::getBackupSession(identity_), [this] { return data::getBackupSession(identity_); });
    backup::tasks::SingleFilePruningRun pruning;
    writer_ = &writer;
    jobRow_ = std::make_shared<const data::BackupJob>(job);
    replicationDeltas_.clear();

    std::atomic<std::size_t> next{0};
    // Every worker starts even for fewer files: one out of files helps with
    // the slices of a large file another worker holds.
    const std::size_t workerCount = jobWorkerCount();
    std::size_t running = workerCount;
    SliceExchange slices;
    // Made by this job only, and gone with it.
    RecentChunks recentChunks;
    recentChunks_ = &recentChunks;
    JobFileReads reads(writer, files);
    const std::size_t senders = ChunkSender::threadsFor(workerCount);
    ChunkSender sender(senders, senders * kQueuedSendsPerSender, [this] { return isCancelling(); },
                       kChunksAwaitingCommit, kSenderBytes);
    sender_ = &sender;
    auto work = [&] {
        lowerThisThreadsPriority();
        while (!isCancelling()) {
            // Slices of a file in progress first: it ends sooner, and its
            // staged chunks stay one a worker.
            if (slices.helpOnce())
                continue;
            SliceExchange::Holding holding(slices);
            const std::size_t index = next++;
            if (index >= files.size()) {
                holding.release();
                slices.helpWhileFilesHeld();
                break;
            }
            std::int64_t kilobytes = 0;
            bool endsLater = false;
            failFileOnThrow(
                [&] { endsLater = processFile(plan, files.row(index), reads, index, kilobytes, slices); });
            if (!endsLater)
                ++filesDone_;
        }
        std::lock_guard<std::mutex> lock(roundLock_);
        --running;
        roundDue_.notify_one();
    };
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < workerCount; ++i)
        workers.emplace_back(work);
    // Until the workers are done and then the sends of the files they left
    // (those waiting for their rows' commit included). Woken by a worker's
    // end and by a group of committed files to announce, else every 100 ms
    // for the progress: a wake a file would cost each file a thread switch.
    for (bool sent = false; !sent;) {
        {
            const bool groupReady = committedGroupReady();
            std::unique_lock<std::mutex> lock(roundLock_);
            if (running > 0 && !groupReady)
                roundDue_.wait_for(lock, std::chrono::milliseconds(100));
            sent = running == 0;
        }
        sent = sent && sender.drainFor(std::chrono::milliseconds(100));
        writer.commitIfDue();
        announceCommitted();
        updateProgress();
        publishStatus(false);
    }
    for (std::thread& worker : workers)
        worker.join();
    sender.drain();
    // The last closing rows, then the failure records of files they left unrecorded.
    writer.commit();
    announceCommitted(true);
    if (writer.commit())
        announceCommitted(true);
    updateProgress();
    traceCatalogWork(writer.tally(), succeeded_);
    logTracef("job chunks: %llu slices taken from the recent chunks, %zu bytes held at the end; at most %llu bytes "
              "of chunks in memory at once",
              static_cast<unsigned long long>(recentChunks.hits()), recentChunks.heldBytes(),
              static_cast<unsigned long long>(ChunkBytesBudget::shared().peakLeased()));
    writer_ = nullptr;
    sender_ = nullptr;
    recentChunks_ = nullptr;
    jobRow_ = nullptr;
}

void FileProcessor::failFileOnThrow(const std::function<void()>& work) {
    try {
        work();
    } catch (const Poco::Exception& exception) {
        logException(exception);
        ++failed_;
    } catch (const std::exception& exception) {
        // A worker or sending thread must not end the process: the file fails.
        logTrace(std::string("backup of a file failed: ") + exception.what());
        ++failed_;
    }
}

void FileProcessor::updateProgress() {
    status_.complete = filesDone_.load();
    const auto processed = static_cast<std::uint64_t>(kbProcessed_.load());
    if (processed > status_.kbComplete + static_cast<std::uint64_t>(std::max<std::int64_t>(kbStep_, 0)))
        status_.kbComplete = processed;
}

bool FileProcessor::processFile(const data::BackupPlan& plan, data::BackupJobFile row,
                                JobFileReads& reads, std::size_t index, std::int64_t& kilobytes,
                                SliceExchange& slices) {
    kilobytes = 0;
    auto underWay = std::make_shared<FileUnderWay>(*writer_, std::move(row));
    data::BackupJobFile& jobFile = underWay->jobFile;
    data::FileInfo& file = underWay->file;
    std::optional<data::StoredFileVersion> latest;
    const bool read = reads.read(index, file, latest);
    if (!read || !file.isValid()) {
        queueEvent(formatMessage("Backup for '%s' has an invalid file ", plan.name.c_str()));
        ++failed_;
        logTrace("Invalid file reference in job - " + jobFile.fileInfoGUID);
        jobFile.status = data::BackupJobFile::kFailed;
        queueJobFileStatus(jobFile);
        return false;
    }
    if (jobFile.status == data::BackupJobFile::kDone || jobFile.status == data::BackupJobFile::kFailed) {
        kilobytes = file.latestFileSize / 1024;
        return false;
    }

    vrfm::FileLock lock(file.sourcePath);
    lock.acquire();
    // No "in progress" mark: a job that dies before the file's closing rows
    // are committed leaves it pending, which the next job takes just the same.

    const std::int32_t copies = copiesWanted(plan, file.fileTypeID);
    auto chunker = FileChunker::create(
        file, identity_, sink_, copies, plan.sharingPolicy, job_,
        [this](std::int32_t bytes) { onBytesProcessed(bytes); }, cipherKey_, preferredLocations_);
    if (!chunker) {
        ++notFound_;
        queueEvent(formatMessage("Backup for '%s', file '%s' file not found", plan.name.c_str(),
                                 file.sourcePath.c_str()));
        onBytesProcessed(file.latestFileSize);
        return false;
    }

    const std::uint64_t size = chunker->policy()->fileSize();
    kilobytes = static_cast<std::int64_t>(size >> 10);
    // As the scan recorded it (the usual case): the row needs no size write.
    const bool sizeInRow = file.latestFileSize == static_cast<std::int64_t>(size) && !file.latestSkippedFlag;
    file.latestFileSize = static_cast<std::int64_t>(size);
    if (file.type == data::FileInfo::File) {
        const std::int64_t limit = static_cast<std::int64_t>(plan.maxFileSize) * 1048576;
        if (!file.doNotSkipFlag && static_cast<std::int64_t>(size) > limit) {
            data::StoredFileVersion skipped;
            const bool recordable = makeSkippedVersion(file, plan.sharingPolicy, copies, skipped) && !isCancelling();
            jobFile.status = data::BackupJobFile::kDone;
            const auto event = formatMessage("Backup for '%s', file '%s' skipped due to size.", plan.name.c_str(),
                                             file.sourcePath.c_str());
            writer_->add(
                [file, skipped, recordable, jobFile, event](Poco::Data::Session& session) {
                    data::FileInfoStore infos(&session);
                    if (recordable) {
                        data::StoredFileVersion record = skipped;
                        if (!data::StoredFileVersionStore(&session).addFileVersion(file, record))
                            return false;
                    }
                    if (!infos.setLatestSizeAndSkipped(file.fileInfoGUID, file.latestFileSize, true) ||
                        !infos.clearHasChangedIfUnchanged(file) ||
                        !data::BackupJobStore(&session).setJobFileStatus(jobFile))
                        return false;
                    if (event)
                        data::EventLogStore(&session).addEvent(kJobEvent, "%s", event->c_str());
                    return true;
                },
                [this, file, jobFile](bool written) {
                    if (written)
                        ++skippedDueToSize_;
                    else
                        noteUnrecorded(file, jobFile, std::nullopt);
                });
            return false;
        }
    }
    JobVersionRecorder& recorder = underWay->recorder;
    if (latest)
        recorder.knowLatest(*latest);
    if (file.type == data::FileInfo::File && !sizeInRow) {
        // Before the upload: a size the monitor records meanwhile is newer and stays.
        recorder.addFileWrite([guid = file.fileInfoGUID, latest = file.latestFileSize](Poco::Data::Session& session) {
            return data::FileInfoStore(&session).setLatestSizeAndSkipped(guid, latest, false);
        });
    }

    underWay->chunker = chunker;
    underWay->kilobytes = kilobytes;
    chunker->recordThrough(recorder);
    chunker->shareSlicesThrough(slices);
    chunker->sendThrough(*sender_);
    chunker->reuseChunksFrom(*recentChunks_);
    chunker->run([this, underWay, &plan](bool completed) {
        failFileOnThrow([&] { fileEnded(underWay, completed, plan); });
        ++filesDone_;
    });
    return true;
}

void FileProcessor::fileEnded(const std::shared_ptr<FileUnderWay>& underWay, bool completed,
                              const data::BackupPlan& plan) {
    const data::FileInfo& file = underWay->file;
    data::BackupJobFile& jobFile = underWay->jobFile;
    const std::int64_t kilobytes = underWay->kilobytes;
    JobVersionRecorder& recorder = underWay->recorder;
    const std::shared_ptr<FileChunker>& chunker = underWay->chunker;
    if (completed) {
        // Counted once the group holding its closing rows has committed.
        jobFile.status = data::BackupJobFile::kDone;
        // The mark stays when the file may have changed after it was read.
        const bool clearMark = chunker->readAfterLastChange();
        // The rows for the write and its report, both run and freed on the
        // committer; the file's own are moved there, as nothing here reads them after.
        auto closing = std::make_shared<ClosingRows>(
            ClosingRows{recorder.takeOutcome(), std::move(underWay->file), jobFile, clearMark, kilobytes});
        writer_->add(
            [closing, job = jobRow_](Poco::Data::Session& session) {
                if (!closing->outcome->write(session, closing->clearMark))
                    return false;
                data::BackupJobStore(&session).setJobFileStatus(closing->jobFile);
                addActivity(session, *job, closing->kilobytes);
                return true;
            },
            [this, closing](bool written) {
                if (written) {
                    ++succeeded_;
                    // Told once: the file row moves on to the announcement.
                    noteCommitted(std::move(closing->file));
                } else {
                    noteUnrecorded(closing->file, closing->jobFile, closing->outcome->leftOver());
                }
            });
        return;
    }
    // Its chunks already sent are released off this thread; its change mark stays set.
    noteAbandoned(underWay);
    switch (countOf(chunker->failureMode())) {
    case FailureCount::UnableToLock:
        ++unableToLock_;
        break;
    case FailureCount::NotFound:
        ++notFound_;
        break;
    case FailureCount::Failed:
        ++failed_;
        break;
    case FailureCount::Nothing:
        break;
    }
    if (countOf(chunker->failureMode()) != FailureCount::Nothing)
        queueEvent(formatMessage("Backup for '%s', file '%s' failed: %s", plan.name.c_str(), file.sourcePath.c_str(),
                                 chunker->failureModeText().c_str()));
    jobFile.status = data::BackupJobFile::kFailed;
    queueJobFileStatus(jobFile);
}

std::int32_t FileProcessor::copiesWanted(const data::BackupPlan& plan, std::int32_t fileTypeID) {
    std::lock_guard<std::mutex> lock(deltasLock_);
    auto known = replicationDeltas_.find(fileTypeID);
    if (known == replicationDeltas_.end()) {
        const std::int32_t delta = writer_->read([fileTypeID](Poco::Data::Session& session) {
            data::FileType fileType;
            const bool found = data::FileTypeStore(&session).getFileType(fileTypeID, fileType) && fileType.isValid();
            return found ? fileType.replicationDelta : 0;
        });
        known = replicationDeltas_.emplace(fileTypeID, delta).first;
    }
    return std::max(1, plan.replicationCntDesired + known->second);
}

void FileProcessor::queueJobFileStatus(const data::BackupJobFile& jobFile) {
    writer_->add([jobFile](Poco::Data::Session& session) {
        return data::BackupJobStore(&session).setJobFileStatus(jobFile);
    });
}

void FileProcessor::queueEvent(const std::optional<std::string>& text) {
    if (!text)
        return;
    writer_->add([text = *text](Poco::Data::Session& session) {
        return data::EventLogStore(&session).addEvent(kJobEvent, "%s", text.c_str());
    });
}

void FileProcessor::noteCommitted(data::FileInfo file) {
    bool groupReady = false;
    {
        std::lock_guard<std::mutex> lock(committedLock_);
        committed_.push_back(std::move(file));
        groupReady = committed_.size() % kAnnouncedTogether == 0;
    }
    if (groupReady)
        roundDue_.notify_one();
}

bool FileProcessor::committedGroupReady() {
    std::lock_guard<std::mutex> lock(committedLock_);
    return committed_.size() >= kAnnouncedTogether;
}

void FileProcessor::noteUnrecorded(const data::FileInfo& file, const data::BackupJobFile& jobFile,
                                   std::optional<data::StoredFileVersion> leftOver) {
    ++failed_;
    std::lock_guard<std::mutex> lock(committedLock_);
    unrecorded_.push_back({file, jobFile, std::move(leftOver)});
}

void FileProcessor::noteAbandoned(std::shared_ptr<FileUnderWay> file) {
    std::lock_guard<std::mutex> lock(committedLock_);
    abandoned_.push_back(std::move(file));
}

void FileProcessor::announceCommitted(bool all) {
    std::vector<data::FileInfo> announced;
    std::vector<Unrecorded> unrecorded;
    std::vector<std::shared_ptr<FileUnderWay>> abandoned;
    {
        std::lock_guard<std::mutex> lock(committedLock_);
        announced.swap(committed_);
        unrecorded.swap(unrecorded_);
        abandoned.swap(abandoned_);
    }
    // Every send of these files has ended: no chunk of theirs arrives after its release.
    for (const std::shared_ptr<FileUnderWay>& file : abandoned)
        file->chunker->abandonLeftOver();
    for (Unrecorded& failure : unrecorded) {
        // Its chunks already sent are released; its change mark stayed set.
        if (failure.leftOver)
            FileChunker::abandonVersion(identity_, *failure.leftOver);
        queueEvent(formatMessage("Backup for '%s', file '%s' failed: %s", planName_.c_str(),
                                 failure.file.sourcePath.c_str(),
                                 FileChunker::failureModeText(FileChunker::kDatabaseFailure).c_str()));
        failure.jobFile.status = data::BackupJobFile::kFailed;
        queueJobFileStatus(failure.jobFile);
    }
    toAnnounce_.insert(toAnnounce_.end(), std::make_move_iterator(announced.begin()),
                       std::make_move_iterator(announced.end()));
    if (toAnnounce_.empty() || (!all && toAnnounce_.size() < kAnnouncedTogether &&
                                lastAnnounce_.elapsed() < kAnnounceInterval))
        return;
    announced.swap(toAnnounce_);
    toAnnounce_.clear();
    lastAnnounce_.restart();
    auto center = getBackupNotificationCenter();
    if (!center)
        return;
    if (auto* pruning = backup::tasks::SingleFilePruningRun::current())
        pruning->expect(identity_, announced);
    for (const data::FileInfo& file : announced)
        center->fileVersionStored(identity_, file);
}

void FileProcessor::abandonLeftoverVersions() {
    Poco::Data::Session session = data::getBackupSession(identity_);
    data::StoredFileVersionStore::VersionList leftovers;
    if (!data::StoredFileVersionStore(&session).getUnfinishedVersionsOfPlan(planGUID_, leftovers))
        return;
    session.close();
    for (const data::StoredFileVersion& version : leftovers) {
        if (isCancelling())
            return;
        // One whose chunks cannot be released stays for the next job.
        FileChunker::abandonVersion(identity_, version);
    }
}

bool FileProcessor::makeSkippedVersion(const data::FileInfo& file, std::int32_t encryptionType,
                                       std::int32_t replicationCount, data::StoredFileVersion& version) const {
    logTrace("Skipping file '" + file.sourcePath + "' because it exceeds the Backup Plan max file size");
    version.status = data::StoredFileVersion::StatusStoring;
    version.state = data::StoredFileVersion::StateNormal;
    version.skipState = data::StoredFileVersion::SkippedForSize;
    const FileEntry entry = examineFile(file.sourcePath);
    if (!entry.exists || !entry.readable)
        return false;
    version.size = entry.size;
    version.versionDate = Poco::DateTime();
    version.origDateStored = Poco::DateTime(entry.isLink ? vrfm::getLinkModifiedTime(file.sourcePath)
                                                         : vrfm::getFileModifiedTime(file.sourcePath));
    version.encryptionKeyID = encryptionType;
    version.permissions = static_cast<std::uint64_t>(file.permissions);
    if (entry.isLink)
        version.symLinkPath = vrfm::getReparsePointTarget(file.sourcePath);
    version.replicationCount = replicationCount;
    return true;
}

void FileProcessor::publishStatus(bool force) {
    if (!force && lastPublish_.elapsed() <= kPublishInterval)
        return;
    lastPublish_.restart();
    publish(status_);
}

void FileProcessor::publishEnd(const backup::BackupJobStatus& status) {
    if (ending_)
        ending_();
    lastPublish_.restart();
    publish(status);
}

void FileProcessor::publishCancelled() {
    backup::BackupJobStatus cancelled;
    cancelled.backupPlanGUID = planGUID_;
    cancelled.status = backup::kJobCancelled;
    publishEnd(cancelled);
}

void FileProcessor::publish(const backup::BackupJobStatus& status) const {
    if (publisher_)
        publisher_(status);
    else if (auto center = getBackupNotificationCenter())
        center->backupJobStatusChanged(identity_, status);
}

void FileProcessor::onBytesProcessed(std::int64_t bytes) {
    kbProcessed_ += bytes / 1024;
}

std::string FileProcessor::summaryText(const std::string& planName, const std::string& word) const {
    std::string text = "Backup for " + planName + " " + word + ": " + std::to_string(succeeded_) + " succeeded";
    const std::pair<std::int32_t, const char*> parts[] = {{skippedDueToSize_, " skipped due to size"},
                                                           {unableToLock_, " unable to lock"},
                                                           {notFound_, " not found"},
                                                           {failed_, " failed"}};
    for (const auto& [count, words] : parts)
        if (count != 0)
            text += " " + std::to_string(count) + words;
    return text;
}

void FileProcessor::recordSummary(const std::string& planName, const std::string& word) const {
    Poco::Data::Session session = data::getBackupSession(identity_);
    // The plan's name is text from outside: it is an argument, never the format.
    data::EventLogStore(&session).addEvent(kJobEvent, "%s", summaryText(planName, word).c_str());
}

bool FileProcessor::isCancelling() const {
    return job_ && job_->state() == Task::Cancelling;
}

} // namespace zarv
