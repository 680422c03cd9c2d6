/*
 * Pins the starting values of the backup and restore job records and the rule for merging a new
 * backup report into a kept one. A cancelled report passes on its status alone, whereas the
 * completed report tried here replaces the whole record. The merge tests start from
 * progressReport(), whose fields are set to recognisable values so that a lost or overwritten one
 * shows.
 */
#include "ui_api/json/JobStatus.h"

#include <Poco/Timestamp.h>

#include <gtest/gtest.h>

using namespace zarv::backup;

namespace {

TEST(JobStatusTest, NewRecordsCarryTheirConstructionMoment) {
    // The two clock readings enclose the construction of both records, so each default time can be
    // checked against a range instead of an exact value.
    Poco::Timestamp before;
    BackupJobStatus backup;
    RestoreJobStatus restore;
    Poco::Timestamp after;
    for (const Poco::DateTime* time : {&backup.lastStartTime, &backup.lastEndTime, &backup.nextStartTime,
                                       &restore.startTime, &restore.endTime}) {
        // The bounds are inclusive because the clock may not advance between two statements.
        EXPECT_GE(time->timestamp(), before);
        EXPECT_LE(time->timestamp(), after);
    }
    EXPECT_TRUE(backup.vaultringGUID.isNull());
    EXPECT_EQ("", backup.backupPlanGUID);
    EXPECT_EQ(0, backup.status);
    EXPECT_EQ(0u, backup.kbTotal);
    EXPECT_EQ("", restore.vaultringName);
    EXPECT_EQ(0, restore.total);
}

// The kilobyte counts lie above 4294967295, the largest unsigned 32-bit number, so a field too
// narrow for them would show in the comparisons.
BackupJobStatus progressReport() {
    BackupJobStatus report;
    report.vaultringName = "Ring";
    report.backupPlanGUID = "plan";
    report.backupPlanName = "Plan";
    report.status = kJobRunning;
    report.complete = 2;
    report.total = 5;
    report.lastStartTime = Poco::DateTime(2020, 1, 2, 3, 4, 5);
    report.kbComplete = 5000000000ULL;
    report.kbTotal = 6000000000ULL;
    return report;
}

TEST(JobStatusTest, ACancelledReportChangesOnlyTheStatusOfTheKeptRecord) {
    BackupJobStatus kept = progressReport();
    // Apart from plan id and status this report holds only defaults. If the merge copied them,
    // kbTotal would fall from 6000000000 to 0.
    BackupJobStatus cancelled;
    cancelled.backupPlanGUID = "plan";
    cancelled.status = kJobCancelled;
    kept.merge(cancelled);

    // Built anew because merge() changes kept in place; this supplies the values from before the
    // merge.
    BackupJobStatus expected = progressReport();
    EXPECT_EQ(kJobCancelled, kept.status);
    EXPECT_EQ(expected.backupPlanName, kept.backupPlanName);
    EXPECT_EQ(expected.vaultringName, kept.vaultringName);
    EXPECT_EQ(expected.complete, kept.complete);
    EXPECT_EQ(expected.total, kept.total);
    EXPECT_EQ(expected.kbComplete, kept.kbComplete);
    EXPECT_EQ(expected.kbTotal, kept.kbTotal);
    EXPECT_EQ(expected.lastStartTime, kept.lastStartTime);
}

TEST(JobStatusTest, AnyOtherReportReplacesTheKeptRecordWhole) {
    BackupJobStatus kept = progressReport();
    BackupJobStatus completed;
    completed.backupPlanGUID = "plan";
    completed.status = kJobCompleted;
    completed.kbTotal = 7;
    kept.merge(completed);
    EXPECT_EQ(kJobCompleted, kept.status);
    // Empty fields of the new report win as well: "Plan" is replaced by an empty name, so a report
    // that is not a cancellation has to arrive complete.
    EXPECT_EQ("", kept.backupPlanName);
    EXPECT_EQ(7u, kept.kbTotal);
    EXPECT_EQ(completed.lastStartTime, kept.lastStartTime);
}

} // namespace
