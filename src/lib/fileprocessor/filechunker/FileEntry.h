#pragma once

#include <cstdint>
#include <string>

namespace zarv {

// What is at a path now, links not followed: a link is never unreadable
// (nothing of it is opened), and a dangling link is a link, not a deleted file.
struct FileEntry {
    bool exists = false;
    bool readable = false;
    bool isLink = false;
    std::uint64_t size = 0; // a link's: the length of its target
};

FileEntry examineFile(const std::string& path);

} // namespace zarv
