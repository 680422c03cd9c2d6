#pragma once

#include <string>
#include <vector>

// Listing one folder with the kind of each entry as the file system reports
// it (no link is followed).
namespace zarv::platform {

struct DirectoryEntry {
    enum class Kind { Directory, RegularFile, Link, Other, Unknown };
    std::string name;
    Kind kind = Kind::Unknown; // Unknown: the entry vanished or cannot be read
};

// The folder's entries in directory order, without "." and "..". Answers 0
// or the errno value of opening or reading the folder.
int listDirectory(const std::string& folder, std::vector<DirectoryEntry>& entries);

} // namespace zarv::platform
