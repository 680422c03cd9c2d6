/*
 * Folds a published report into a kept record, so a cancelled job keeps its last progress.
 */
#include "ui_api/json/JobStatus.h"

namespace zarv::backup {

void BackupJobStatus::merge(const BackupJobStatus& report) {
    if (report.status == kJobCancelled)
        status = report.status;
    else
        *this = report;
}

} // namespace zarv::backup
