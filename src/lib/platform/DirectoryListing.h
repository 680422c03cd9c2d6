#pragma once

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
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

// A folder held open while its entries are listed and examined: an entry is
// looked up by its name in the folder, not by its whole path, so a walk
// costs no lookup of every folder above it for each of its files.
class OpenFolder {
public:
    explicit OpenFolder(const std::string& path);
    ~OpenFolder();
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    // Entries named by their whole paths (or relative to the working
    // folder); nothing is opened and nothing can be listed.
    static OpenFolder byPath();

    // 0 or the errno value of opening the folder.
    int error() const { return error_; }
    // As listDirectory; the folder is listed once.
    int list(std::vector<DirectoryEntry>& entries);
    // Lets the folder go before its entries are done with (EBADF after).
    void close();
    // The entry's own status, links not followed (a trailing '/' follows
    // one, as in a path): 0 or the errno value.
    int status(const std::string& name, struct stat& out) const;
    // Whether the process may read the entry (files::isReadableAt).
    bool mayRead(const std::string& name, const struct stat& status) const;

private:
    OpenFolder();

    DIR* directory_ = nullptr;
    int descriptor_;
    int error_ = 0;
};

} // namespace zarv::platform
