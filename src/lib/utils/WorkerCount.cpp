/*
 * Picks the number of parallel workers from the online cores, a fixed ceiling and an optional
 * per-user setting that can only lower it.
 */
#include "utils/WorkerCount.h"

#include "utils/DecimalText.h"
#include "utils/Logging.h"
#include "utils/RegistrySettings.h"

#include <algorithm>
#include <unistd.h>

namespace zarv {

const std::string kBackupWorkersValue = "backupWorkers";

namespace {

constexpr std::size_t kMostWorkers = 8;

std::size_t onlineCores() {
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 on failure; that counts as one core, so the result never drops to 0.
    return cores > 0 ? static_cast<std::size_t>(cores) : 1;
}

} // namespace

std::size_t backupWorkerCount() {
    const std::size_t workers = std::min(onlineCores(), kMostWorkers);
    std::string text;
    if (!getUserRegistryString(kBackupWorkersValue, text))
        return workers;
    const auto value = parseInt32(text);
    if (!value || *value < 1) {
        logTrace("Ignoring " + kBackupWorkersValue + " [" + text + "]: no whole number from 1 on");
        return workers;
    }
    // With 16 cores, a setting of 3 gives 3 and one of 20 gives 8.
    return std::min(workers, static_cast<std::size_t>(*value));
}

} // namespace zarv
