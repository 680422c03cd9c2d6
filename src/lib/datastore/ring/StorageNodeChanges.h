#pragma once

#include <string>
#include <vector>

namespace zarv::data {

// What replacing a machine's node list changed, as node GUIDs; filled by
// appending, never cleared.
struct StorageNodeChanges {
    std::vector<std::string> usableNodes;   // new nodes, and nodes that became usable (status 0)
    std::vector<std::string> unusableNodes; // known nodes whose status changed to anything else
    std::vector<std::string> removedNodes;  // stored nodes the machine no longer lists
};

} // namespace zarv::data
