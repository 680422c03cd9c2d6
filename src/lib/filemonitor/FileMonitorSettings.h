#pragma once

namespace zarv::vrfm {

// The file monitor's periods. Tests shorten them; the agent keeps the defaults.
struct FileMonitorSettings {
    // Between two tries to watch the folders the watch limit left unwatched
    // (those folders are reconciled each time).
    long unwatchedCheckPeriodMs = 600000;
};

FileMonitorSettings fileMonitorSettings();
void setFileMonitorSettings(const FileMonitorSettings& settings);

} // namespace zarv::vrfm
