#pragma once

#include "utils/Identifiers.h"

#include <Poco/DateTime.h>

#include <cstdint>
#include <string>

namespace zarv::backup {

// Status values shared by the backup and restore progress records. 2 is made
// only by the status manager, for a plan with schedule entries and no record;
// 0 is seen only in a record nobody has filled.
enum JobStatusValue : std::int32_t {
    kJobRunning = 1,
    kJobScheduled = 2,
    kJobCancelled = 3,
    kJobCompleted = 4,
    kJobFailed = 5,
    kJobQueued = 6,
    kJobPreparing = 7, // backup only
};

// Progress of the backup job of one plan, published on backupJobStatusChanged.
// Every date-time of a new record is the moment of its construction (UTC).
class BackupJobStatus {
public:
    VaultRingID vaultringGUID;
    std::string vaultringName;
    std::string backupPlanGUID; // the key receivers file the record under
    std::string backupPlanName;
    std::int32_t status = 0;
    std::int32_t complete = 0; // files handled
    std::int32_t total = 0;    // files of the job
    Poco::DateTime lastStartTime;
    Poco::DateTime lastEndTime;
    Poco::DateTime nextStartTime;
    std::uint64_t kbComplete = 0;
    std::uint64_t kbTotal = 0;

    // Takes a published report into this kept record: a cancelled report
    // carries only its plan and status, so from it only the status is taken;
    // any other report replaces the record whole.
    void merge(const BackupJobStatus& report);
};

// Progress of one restore job, published on restoreJobStatusChanged.
class RestoreJobStatus {
public:
    VaultRingID vaultringGUID;
    std::string vaultringName; // restore jobs leave it empty
    std::string restoreGUID;   // the job id; the key receivers file the record under
    std::int32_t status = 0;
    std::int32_t complete = 0;
    std::int32_t total = 0;
    Poco::DateTime startTime;
    Poco::DateTime endTime;
    std::uint64_t kbComplete = 0;
    std::uint64_t kbTotal = 0;
};

} // namespace zarv::backup
