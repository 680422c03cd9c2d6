/*
 * Holds one process-wide set of timer delays and copies it whole under a mutex, so a reader can't
 * see a half-written change.
 */
#include "tasks/backup/CatalogTimerSettings.h"

#include <mutex>

namespace zarv::backup::tasks {

namespace {
std::mutex settingsMutex;
CatalogTimerSettings settingsInUse;
} // namespace

CatalogTimerSettings catalogTimerSettings() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return settingsInUse;
}

void setCatalogTimerSettings(const CatalogTimerSettings& settings) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    settingsInUse = settings;
}

} // namespace zarv::backup::tasks
