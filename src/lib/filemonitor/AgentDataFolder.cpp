/*
 * Recognises paths in the data folder by comparing text prefixes, without looking at the disk.
 */
#include "filemonitor/AgentDataFolder.h"

#include "utils/Folders.h"

namespace zarv::vrfm {

AgentDataFolder::AgentDataFolder() : AgentDataFolder(getDataPath()) {}

AgentDataFolder::AgentDataFolder(const std::string& folder) : folder_(folder) {
    if (!folder_.empty())
        ensureTrailingBackslash(folder_);
}

bool AgentDataFolder::contains(const std::string& path) const {
    if (folder_.empty())
        return false;
    std::string candidate = path;
    // With the slash, /a/data matches the folder /a/data/ itself, but /a/database does not.
    ensureTrailingBackslash(candidate);
    return candidate.compare(0, folder_.size(), folder_) == 0;
}

} // namespace zarv::vrfm
