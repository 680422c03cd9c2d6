#pragma once

#include <string>

namespace zarv {

// Where the system keeps its files. Folder texts returned here end with the
// native separator "/"; an empty text means failure (logged once where a folder
// could not be created).

// The per-user and all-users application-data folders, without a trailing separator.
std::string getAppDataFolder();
std::string getCommonAppDataFolder();

// base + "Harlix/Tessary/", created with all missing parents (0700: the
// user's own).
std::string makeProductFolder(const std::string& base);
std::string getDataPath(); // makeProductFolder(getAppDataFolder())
// getCommonAppDataFolder() + "Harlix/Tessary/", every missing level created
// 0755 whatever the umask: every user of the machine reads it.
std::string getCommonDataPath();
// base + name + "/", created like the all-users folders (0755); an existing
// folder keeps its mode.
std::string makeSharedFolder(const std::string& base, const std::string& name);
// base + "Harlix/ZARV/Vaultring/", computed only, never created.
std::string getLegacyDataPath();
std::string getLegacyCommonDataPath();
// dataFolder + "logs/", created with all missing parents.
std::string getLogPath(const std::string& dataFolder);
// The agent's private temporary folder: getDataPath() + "tmp/", created 0700
// with all missing parents (empty when the data folder is unavailable). Files
// that may hold plain catalog or file data are staged here, never in the
// system's shared temporary folder.
std::string getPrivateTemporaryPath();

// Path text helpers, in place. Only "/" separates components ("\" is an
// ordinary character of a name on Linux); the root "/" has the empty name.
void appendExtension(std::string& name, const char* extension);
void appendExtension(std::string& name, const std::string& extension);
void removeFileName(std::string& path);
void removeExtension(std::string& path);
void trimTrailingSeparators(std::string& path);
void ensureTrailingBackslash(std::string& path);
void appendPathComponent(std::string& path, const char* name);
void appendPathComponent(std::string& path, const std::string& name);
void joinPath(std::string& out, const std::string& base, const char* name);
void joinPath(std::string& out, const std::string& base, const std::string& name);
void lastPathComponent(std::string& path);

// The long form of a path. Linux has no short names: the path comes back unchanged.
std::string getLongPathName(const std::string& path);

} // namespace zarv
