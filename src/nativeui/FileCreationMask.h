#pragma once

namespace zarv::nativeui {

// Sets the process's file-creation mask to 077: what the program writes in
// the per-user data folder (its log, saved state) is 0600. Called once at
// program start.
void usePrivateFileCreationMask();

} // namespace zarv::nativeui
