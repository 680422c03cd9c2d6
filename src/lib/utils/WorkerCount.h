#pragma once

#include <cstddef>
#include <string>

namespace zarv {

extern const std::string kBackupWorkersValue; // "backupWorkers"

// How many files a backup job or a restore works on at once: the online
// cores, at most 8, lowered by the per-user tuning value "backupWorkers" (a
// decimal text, as the timer overrides; absent means the default, 1 gives one
// file at a time; a value that is no whole number from 1 on is logged and
// left out). Read afresh on each call.
std::size_t backupWorkerCount();

} // namespace zarv
