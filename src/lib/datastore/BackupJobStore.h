#pragma once

#include "datastore/BaseStore.h"

#include <Poco/Data/TypeHandler.h>
#include <Poco/DateTime.h>
#include <Poco/Types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarv::data {

// One run of a backup plan (a row of "BackupJob").
class BackupJob {
public:
    enum Status : int { kNew = 0, kRunning = 1, kComplete = 2 };

    bool isValid() const { return valid; }
    // The valid flag is not compared.
    bool operator==(const BackupJob& other) const;
    bool operator!=(const BackupJob& other) const { return !(*this == other); }

    std::string jobID;
    std::string backupPlanGUID;
    Status status = kNew;
    Poco::DateTime startTime; // construction time (UTC)
    Poco::DateTime endTime;   // construction time (UTC)
    bool valid = false;
};

// One file of a job's work list (a row of "BackupJobFiles").
class BackupJobFile {
public:
    enum Status : int { kPending = 0, kInProgress = 1, kDone = 2, kFailed = 3 };

    std::string jobID;
    std::string fileInfoGUID;
    Status status = kPending;
};

// A job's work list held compactly: its job id once, and each file's id as
// its 16 bytes when it is a GUID's usual text (else as its text), with its
// status, side by side in one string. A first backup's list has a row for
// every file, held through the whole job.
class JobFileList {
public:
    const std::string& jobID() const { return jobID_; }
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string fileInfoGUID(std::size_t index) const;
    BackupJobFile::Status status(std::size_t index) const;
    // The row of file `index` as the store reads it.
    BackupJobFile row(std::size_t index) const;

    // Rows of one job, appended in their order.
    void setJobID(std::string jobID) { jobID_ = std::move(jobID); }
    void add(std::string_view fileInfoGUID, BackupJobFile::Status status);
    // Gives back the room kept for rows to come.
    void shrinkToFit();

private:
    std::string_view entry(std::size_t index) const;

    std::string jobID_;
    std::string entries_;
    std::vector<std::uint32_t> ends_; // where each file's entry ends in entries_
};

// The backup activity of one local calendar day: one (kilobytes, files) pair
// per job that backed up at least one file that day.
class BackupActivityDay {
public:
    std::string date; // "%Y-%m-%d"
    std::list<std::pair<Poco::Int64, Poco::Int64>> jobs;
};

// Store of the backup jobs of a backup database: the jobs ("BackupJob"),
// their work lists ("BackupJobFiles") and the progress counters of each run
// ("BackupJobActivity"). List reads append to the caller's list, except
// getDailyActivity, which replaces it.
class BackupJobStore : public BaseStore {
public:
    explicit BackupJobStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // Replaces the plan's jobs by `job` (given a new id) with a work list of
    // the plan's files that need a backup, all pending; `job` is read back.
    // All or nothing.
    bool createJob(const std::string& planGUID, BackupJob& job);
    // Writes the job and reads it back; nothing is kept when the read fails.
    bool updateJob(BackupJob& job);
    // True also when there is no such job: test job.isValid().
    bool getJob(const std::string& jobID, BackupJob& job);
    bool getAllJobs(std::list<BackupJob>& jobs);
    bool getJobsForPlan(const std::string& planGUID, std::list<BackupJob>& jobs);
    // The plan's unfinished jobs, oldest first.
    bool getJobsForPlanExceptStatus(const std::string& planGUID, std::list<BackupJob>& jobs);
    bool getFirstJobForPlanExceptStatus(const std::string& planGUID, BackupJob& job);
    bool deleteJob(const std::string& jobID);
    // Deletes every complete job, all or none.
    bool deleteCompletedJobs();
    bool getJobFiles(const BackupJob& job, std::list<BackupJobFile>& files);
    // The same rows, replacing `files`; left as it was when the read fails.
    bool getJobFiles(const BackupJob& job, JobFileList& files);
    bool setJobFileStatus(const BackupJobFile& file);
    // Run once per job over the plan's changed files, in two parts (the
    // changed entries, then the unchanged ones now within the size limit);
    // their placeholders: jobID, plan GUID.
    static const std::string kAddChangedJobFilesStatement;
    static const std::string kAddNowFittingJobFilesStatement;
    // Run per file of a job, through the (jobID, fileInfoGUID) index.
    static const std::string kSetJobFileStatusStatement;
    // Run per stored file of a job.
    static const std::string kAddActivityProgressStatement;
    // Total latest size of the job's files, in whole kilobytes (64-bit: jobs above 2 TiB).
    bool getJobSize(const BackupJob& job, Poco::Int64& kilobytes);

    // One activity row per (job, run start); counters start at zero.
    bool startActivity(const std::string& planGUID, const BackupJob& job, const Poco::DateTime& startTime);
    // A file with less than one kilobyte counts as one kilobyte.
    static Poco::Int64 countedKilobytes(Poco::Int64 kilobytes, Poco::Int64 files);
    // Adds countedKilobytes(kilobytes, files).
    bool addActivityProgress(const BackupJob& job, const Poco::DateTime& startTime, Poco::Int64 kilobytes,
                             Poco::Int64 files);
    bool setActivityEndTime(const BackupJob& job, const Poco::DateTime& startTime);
    // The runs started between from and to (inclusive), by local day.
    bool getDailyActivity(const Poco::DateTime& from, const Poco::DateTime& to, std::list<BackupActivityDay>& days);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::BackupJob> {
public:
    static std::size_t size() { return 5; }
    static void bind(std::size_t pos, const zarv::data::BackupJob& job, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir);
    static void prepare(std::size_t pos, const zarv::data::BackupJob& job, AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, zarv::data::BackupJob& job, const zarv::data::BackupJob& defaults,
                        AbstractExtractor::Ptr extractor);
};

template <>
class TypeHandler<zarv::data::BackupJobFile> {
public:
    static std::size_t size() { return 3; }
    static void bind(std::size_t pos, const zarv::data::BackupJobFile& file, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir);
    static void prepare(std::size_t pos, const zarv::data::BackupJobFile& file, AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, zarv::data::BackupJobFile& file, const zarv::data::BackupJobFile& defaults,
                        AbstractExtractor::Ptr extractor);
};

} // namespace Poco::Data
