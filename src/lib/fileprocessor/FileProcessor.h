#pragma once

#include "fileprocessor/filechunker/FileChunker.h"
#include "fileprocessor/filechunker/JobCatalogWriter.h"

#include "datastore/BackupJobStore.h"
#include "datastore/BackupPlanStore.h"
#include "ui_api/json/JobStatus.h"
#include "utils/Identifiers.h"

#include <Poco/Crypto/OpenSSLInitializer.h>
#include <boost/noncopyable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarv {

class Task;
class SliceExchange;
class ChunkSender;
class RecentChunks;
class JobFileReads;

// Works off the pending backup jobs of one plan of one identity on the backup
// job task's thread: fetches the plan's key once per job, runs the file
// chunker on every file of the job (on `backupWorkerCount` workers, each one
// file at a time; a worker out of files helps with the slices of the large
// files others hold; the chunks go to the job's senders while the workers go
// on, and a file ends once its last send has), counts the outcomes, writes
// the job's events and activity through the job's grouped catalog writes, and
// publishes its progress (at most once per second apart from the first and
// the last report). Files are taken in the job's order; with several workers
// they finish, and are reported, in the order their work ends.
class FileProcessor : private boost::noncopyable {
public:
    // How a failed chunker run is counted.
    enum class FailureCount { UnableToLock, Failed, NotFound, Nothing };
    static FailureCount countOf(std::int32_t failureMode);

    FileProcessor(const VRIdentifier& identity, const std::string& planGUID, Task* job);
    virtual ~FileProcessor();

    // Every pending job of the plan, oldest first. The key's exceptions and
    // Poco::NullPointerException of a missing database pass to the caller.
    void run();

    // In place of the upload to the storage service (set before run).
    void setChunkSink(ChunkSink sink) { sink_ = std::move(sink); }
    // Cuts the default sink's upload in flight short when interrupted (set before run).
    void setInterrupter(platform::SocketInterrupter* interrupter) { interrupter_ = interrupter; }
    // Called right before a job's end status (3, 4 or 5) is published. Once
    // set, the run ends with that job: the pending jobs left are the next start's.
    void setEnding(std::function<void()> ending) { ending_ = std::move(ending); }
    // Publishes the job's statuses in place of the notification centre (set before run).
    void setPublisher(std::function<void(const backup::BackupJobStatus&)> publisher) {
        publisher_ = std::move(publisher);
    }

private:
    enum class JobEnd { Finished, FinishedRowKept, Unfinished, Cancelled };

    // One file whose chunker runs: what its outcome needs once its last send has ended.
    struct FileUnderWay;
    struct ClosingRows;

    JobEnd processJob(const data::BackupPlan& plan, data::BackupJob job);
    // The sum of the job's file sizes, on a catalog connection of its own; 0 when unread.
    Poco::Int64 readJobSize(const data::BackupJob& job) const;
    // True when the file's outcome comes later, once its sends have ended.
    bool processFile(const data::BackupPlan& plan, data::BackupJobFile jobFile,
                     JobFileReads& reads, std::size_t index, std::int64_t& kilobytes, SliceExchange& slices);
    // The outcome of a chunker's run, on the thread that ended it.
    void fileEnded(const std::shared_ptr<FileUnderWay>& file, bool completed, const data::BackupPlan& plan);
    // Runs a file's work; what it throws fails the file.
    void failFileOnThrow(const std::function<void()>& work);
    // The record of a file skipped for its size; false when the file can't be examined.
    bool makeSkippedVersion(const data::FileInfo& file, std::int32_t encryptionType, std::int32_t replicationCount,
                            data::StoredFileVersion& version) const;
    std::int32_t copiesWanted(const data::BackupPlan& plan, std::int32_t fileTypeID);
    // Writes joining the job's next group.
    void queueJobFileStatus(const data::BackupJobFile& jobFile);
    void queueEvent(const std::optional<std::string>& text);
    // Stored versions are announced (and so pruned) on the job's thread,
    // once the group holding their outcome is committed.
    void noteCommitted(data::FileInfo file);
    // A group of committed files waits for its announcement.
    bool committedGroupReady();
    // A file whose closing rows did not commit: failed. On the job's thread
    // its version left at status 1 goes and its failure is recorded.
    void noteUnrecorded(const data::FileInfo& file, const data::BackupJobFile& jobFile,
                        std::optional<data::StoredFileVersion> leftOver);
    // A failed chunker's version, released on the job's thread.
    void noteAbandoned(std::shared_ptr<FileUnderWay> file);
    // Announces the committed files once enough of them wait (each pruning
    // read after a commit reads its pages anew), or everything with `all`.
    void announceCommitted(bool all = false);
    // Versions at status 1 that are no size-skip records: left by a storage
    // service that failed, or by a crash mid-file.
    void abandonLeftoverVersions();
    // The files of a job, several at once (each worker one file at a time),
    // while this thread commits what is due, announces and publishes.
    void processFiles(data::BackupJob& job, const data::BackupPlan& plan, const data::JobFileList& files);
    void updateProgress();
    void publishStatus(bool force);
    void publishEnd(const backup::BackupJobStatus& status);
    void publishCancelled();
    void publish(const backup::BackupJobStatus& status) const;
    void onBytesProcessed(std::int64_t bytes);
    std::string summaryText(const std::string& planName, const std::string& word) const;
    void recordSummary(const std::string& planName, const std::string& word) const;
    bool isCancelling() const;

    // Held for the run: without a holder OpenSSL's set-up (a reseed included)
    // runs again for every digest and cipher of every chunk.
    Poco::Crypto::OpenSSLInitializer openSsl_;
    ChunkSink sink_;
    platform::SocketInterrupter* interrupter_ = nullptr;
    std::function<void()> ending_;
    std::function<void(const backup::BackupJobStatus&)> publisher_;
    VRIdentifier identity_;
    std::string planGUID_;
    Task* job_;
    backup::BackupJobStatus status_;
    // Progress of the workers, published by the job's thread.
    std::atomic<std::int64_t> kbProcessed_{0};
    std::atomic<std::int32_t> filesDone_{0};
    std::int64_t kbStep_ = 0;
    AbsTime lastPublish_;
    // Committed files not announced yet, on the job's thread.
    std::vector<data::FileInfo> toAnnounce_;
    AbsTime lastAnnounce_;
    std::vector<std::string> preferredLocations_;
    std::vector<unsigned char> cipherKey_;
    // The job's grouped catalog writes (and its reads) while a job runs.
    JobCatalogWriter* writer_ = nullptr;
    ChunkSender* sender_ = nullptr;
    RecentChunks* recentChunks_ = nullptr;
    // The job's row as its files' closing writes need it, copied once a job.
    std::shared_ptr<const data::BackupJob> jobRow_;
    std::mutex deltasLock_;
    std::map<std::int32_t, std::int32_t> replicationDeltas_;
    // The job's thread waits here between its rounds (progress, announcements).
    std::mutex roundLock_;
    std::condition_variable roundDue_;
    std::mutex committedLock_;
    std::vector<data::FileInfo> committed_;
    struct Unrecorded {
        data::FileInfo file;
        data::BackupJobFile jobFile;
        std::optional<data::StoredFileVersion> leftOver;
    };
    std::vector<Unrecorded> unrecorded_;
    std::vector<std::shared_ptr<FileUnderWay>> abandoned_;
    std::string planName_;
    std::atomic<std::int32_t> succeeded_{0};
    std::atomic<std::int32_t> skippedDueToSize_{0};
    std::atomic<std::int32_t> unableToLock_{0};
    std::atomic<std::int32_t> notFound_{0};
    std::atomic<std::int32_t> failed_{0};
};

} // namespace zarv
