#pragma once

namespace zarv::vrfm {

// The name of the event that wakes the monitor thread's change wait.
inline constexpr const char* kStopEventName = "VRFM_StopEvent";

// The file monitor's process-wide run flag. Clearing it also sets the event
// "VRFM_StopEvent" when one exists.
void setFileMonitorRunning(bool running);
bool isFileMonitorRunning();

} // namespace zarv::vrfm
