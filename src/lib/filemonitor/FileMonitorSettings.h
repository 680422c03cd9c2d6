#pragma once

namespace zarv::vrfm {

// The file monitor's periods. Tests shorten them; the agent keeps the defaults.
struct FileMonitorSettings {
    // Between two tries to watch the folders the watch limit left unwatched
    // (those folders are reconciled each time).
    long unwatchedCheckPeriodMs = 600000;
    // The longest a backup job waits for the file monitor, counted from its
    // start: for the scan, then for the changes queued before its start to be
    // recorded; the rest is taken by the next job.
    long monitorWaitMs = 60000;
};

FileMonitorSettings fileMonitorSettings();
void setFileMonitorSettings(const FileMonitorSettings& settings);

} // namespace zarv::vrfm
