#include "platform/KnownFolders.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace zarv::platform {

namespace {

// The XDG variables are the platform's known-folder lookup; the home folder
// comes from the account database, not from the environment.
std::string homeFolder() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return {};
    return found->pw_dir;
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// An absolute value of the variable (the first entry of a list when isList),
// or the empty text.
std::string xdgValue(const char* variable, bool isList) {
    const char* value = std::getenv(variable);
    if (!value)
        return {};
    std::string text = value;
    if (isList) {
        // The first absolute entry; relative entries are ignored.
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find(':', start);
            std::string entry = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!entry.empty() && entry.front() == '/')
                return withoutTrailingSlashes(entry);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return {};
    }
    return !text.empty() && text.front() == '/' ? withoutTrailingSlashes(text) : std::string();
}

std::string userFolder(const char* variable, const char* belowHome) {
    std::string folder = xdgValue(variable, false);
    if (!folder.empty())
        return folder;
    std::string home = homeFolder();
    if (home.empty() || home.front() != '/')
        return {};
    return withoutTrailingSlashes(home) + belowHome;
}

std::string commonFolder(const char* variable, const char* fallback) {
    std::string folder = xdgValue(variable, true);
    return folder.empty() ? fallback : folder;
}

} // namespace

std::string userDataFolder() { return userFolder("XDG_DATA_HOME", "/.local/share"); }
std::string commonDataFolder() { return commonFolder("XDG_DATA_DIRS", "/usr/local/share"); }
std::string userConfigFolder() { return userFolder("XDG_CONFIG_HOME", "/.config"); }
std::string commonConfigFolder() { return commonFolder("XDG_CONFIG_DIRS", "/etc/xdg"); }

} // namespace zarv::platform
