/*
 * Keeps one set of periods for the whole process behind a mutex and hands out copies, so a later
 * change leaves those already taken as they were.
 */
#include "filemonitor/FileMonitorSettings.h"

#include <mutex>

namespace zarv::vrfm {

namespace {
std::mutex settingsMutex;
FileMonitorSettings settingsInUse;
} // namespace

FileMonitorSettings fileMonitorSettings() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return settingsInUse;
}

void setFileMonitorSettings(const FileMonitorSettings& settings) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    settingsInUse = settings;
}

} // namespace zarv::vrfm
