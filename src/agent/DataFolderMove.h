#pragma once

#include <string>

namespace zarv {

// Moves the tree of a data folder into destination (created with its
// parents): files are copied over same-named files and then deleted, folders
// are moved recursively, other entries (symbolic links included) are left
// behind, and the source folder is then deleted with whatever is left in it.
// True when there was nothing to move or the move succeeded; false when the
// destination is empty. A folder that cannot be created or a file that cannot
// be moved throws Poco::FileException.
bool moveDataFolder(const std::string& source, const std::string& destination);

} // namespace zarv
