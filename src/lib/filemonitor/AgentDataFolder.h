#pragma once

#include <string>

namespace zarv::vrfm {

// The agent's own data folder (catalogs with their -wal and -shm files, logs,
// tmp/): never taken into a plan, walked, watched or dispatched, or every
// catalog write would record another change.
class AgentDataFolder {
public:
    // The per-user data folder of now.
    AgentDataFolder();
    explicit AgentDataFolder(const std::string& folder);

    // Whether the path is the data folder or lies below it.
    bool contains(const std::string& path) const;
    const std::string& folder() const { return folder_; }

private:
    std::string folder_; // ends with '/'; empty when there is none
};

} // namespace zarv::vrfm
