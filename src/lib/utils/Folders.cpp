/*
 * Builds the product's folder paths and edits path text in place. The folder getters pass a base
 * through folderBelow and, except for the legacy paths, through createdFolder, which makes the
 * folders and turns failure into an empty text. The text helpers build on one another: joinPath
 * uses appendPathComponent, which uses ensureTrailingBackslash, which trims first.
 */
#include "utils/Folders.h"

#include "platform/FileUtils.h"
#include "platform/KnownFolders.h"
#include "utils/Logging.h"

#include <Poco/Path.h>

#include <cstring>
#include <sys/stat.h>
#include <initializer_list>

namespace zarv {

namespace {

constexpr mode_t kSharedFolderMode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

// Only '/' separates path components: on Linux '\\' is an ordinary character of a name.
bool isSeparator(char c) { return c == '/'; }

// The base folder with the given folders below it, as a native directory text.
Poco::Path folderBelow(const std::string& base, std::initializer_list<const char*> names) {
    Poco::Path path(base, Poco::Path::PATH_NATIVE);
    // Makes the last part of a base without a final "/" count as a folder rather than a file name:
    // "/srv/data" with "logs" gives "/srv/data/logs/".
    path.makeDirectory();
    for (const char* name : names)
        path.pushDirectory(name);
    return path;
}

enum class Access {
    // Made 0700: the user's own folders hold catalogs, logs and crash reports.
    Private,
    // Made 0755 whatever the umask: every user of the machine reads them.
    Shared,
};

// The folder, created with its parents; empty (after one logged line) on
// failure. An existing folder keeps its mode.
std::string createdFolder(const Poco::Path& path, Access access = Access::Private) {
    std::string folder = path.toString(Poco::Path::PATH_NATIVE);
    // Only the text used for creation and for the log line is trimmed; the returned text keeps its
    // final "/".
    trimTrailingSeparators(folder);
    const int error = access == Access::Private
                          ? platform::files::makeFolders(folder, S_IRWXU)
                          : platform::files::makeFoldersWithExactMode(folder, kSharedFolderMode);
    if (error) {
        logTrace("unable to create folder '" + folder + "': " + std::strerror(error));
        return {};
    }
    return path.toString(Poco::Path::PATH_NATIVE);
}

} // namespace

std::string getAppDataFolder() { return platform::userDataFolder(); }
std::string getCommonAppDataFolder() { return platform::commonDataFolder(); }

std::string makeProductFolder(const std::string& base) {
    return createdFolder(folderBelow(base, {"Harlix", "Tessary"}));
}

std::string getDataPath() { return makeProductFolder(getAppDataFolder()); }
std::string getCommonDataPath() {
    return createdFolder(folderBelow(getCommonAppDataFolder(), {"Harlix", "Tessary"}), Access::Shared);
}

std::string makeSharedFolder(const std::string& base, const std::string& name) {
    return createdFolder(folderBelow(base, {name.c_str()}), Access::Shared);
}

std::string getLegacyDataPath() {
    return folderBelow(getAppDataFolder(), {"Harlix", "ZARV", "Vaultring"}).toString(Poco::Path::PATH_NATIVE);
}

std::string getLegacyCommonDataPath() {
    return folderBelow(getCommonAppDataFolder(), {"Harlix", "ZARV", "Vaultring"}).toString(Poco::Path::PATH_NATIVE);
}

std::string getLogPath(const std::string& dataFolder) { return createdFolder(folderBelow(dataFolder, {"logs"})); }

std::string getPrivateTemporaryPath() {
    const std::string data = getDataPath();
    // Without this check an empty data folder would give the relative path "tmp/", below whatever
    // the current folder is.
    return data.empty() ? std::string() : createdFolder(folderBelow(data, {"tmp"}));
}

// Supplies the dot itself, so the extension is passed without one: "a" and "log" give "a.log".
void appendExtension(std::string& name, const char* extension) {
    name += '.';
    name += extension;
}

void appendExtension(std::string& name, const std::string& extension) { appendExtension(name, extension.c_str()); }

// Drops the separator together with the name: "/a/b" becomes "/a". A text without "/" stays whole.
void removeFileName(std::string& path) {
    std::size_t separator = path.rfind('/');
    if (separator != std::string::npos)
        path.erase(separator);
}

void removeExtension(std::string& path) {
    std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos)
        return;
    std::size_t separator = path.find_last_of("/\\");
    // A dot before the last separator belongs to a folder name: "a.d/b" stays as it is, while
    // "d/a.tar.gz" becomes "d/a.tar".
    if (separator == std::string::npos || dot > separator)
        path.erase(dot);
}

// Strips the root too: "/" becomes empty, so callers that need the root must put the separator
// back.
void trimTrailingSeparators(std::string& path) {
    while (!path.empty() && isSeparator(path.back()))
        path.pop_back();
}

// Leaves exactly one "/" at the end, whatever was there: "a" and "a//" both become "a/". An empty
// text becomes "/", which also restores a root that the trim emptied.
void ensureTrailingBackslash(std::string& path) {
    trimTrailingSeparators(path);
    path += '/';
}

void appendPathComponent(std::string& path, const char* name) {
    ensureTrailingBackslash(path);
    path += name;
}

void appendPathComponent(std::string& path, const std::string& name) { appendPathComponent(path, name.c_str()); }

void joinPath(std::string& out, const std::string& base, const char* name) {
    // Built in a copy because out may be the same string as base, or name may point into it; out
    // changes only at the final swap.
    std::string joined = base;
    appendPathComponent(joined, name);
    out.swap(joined);
}

void joinPath(std::string& out, const std::string& base, const std::string& name) {
    joinPath(out, base, name.c_str());
}

void lastPathComponent(std::string& path) {
    // Trimmed first so that "/a/b/" yields "b" and not an empty name.
    trimTrailingSeparators(path);
    std::size_t separator = path.rfind('/');
    if (separator != std::string::npos)
        path.erase(0, separator + 1);
}

std::string getLongPathName(const std::string& path) { return path; }

} // namespace zarv
