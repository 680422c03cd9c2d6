#include "platform/HiveStore.h"

#include "platform/FileUtils.h"
#include "platform/KnownFolders.h"

#include <cerrno>

namespace zarv::platform {

std::string hiveFilePath(Hive hive) {
    std::string folder = hive == Hive::User ? userConfigFolder() : commonConfigFolder();
    if (folder.empty())
        return {};
    return folder + (hive == Hive::User ? "/Harlix/user.hive" : "/Harlix/machine.hive");
}

namespace hive {

namespace {

// The user hive is private to its user; the machine hive is readable by all
// and writable by whoever may write the machine-wide configuration folder.
// Folders made here get exactly their mode: a process with umask 077 that
// makes the machine hive's folder must not hide it from the other users.
mode_t fileMode(Hive hive) { return hive == Hive::User ? 0600 : 0644; }
mode_t folderMode(Hive hive) { return hive == Hive::User ? 0700 : 0755; }

RegistryStatus statusOf(int error) {
    switch (error) {
    case 0: return RegistryStatus::Ok;
    case EACCES:
    case EPERM:
    case EROFS: return RegistryStatus::AccessDenied;
    default: return RegistryStatus::IoFailed;
    }
}

RegistryStatus loadFile(const std::string& path, Key& root, std::string& text) {
    int error = files::readWholeFile(path, text);
    if (error == ENOENT || error == ENOTDIR) {
        text.clear();
        root = Key();
        return RegistryStatus::Ok;
    }
    if (error)
        return statusOf(error);
    return parseHive(text, root) ? RegistryStatus::Ok : RegistryStatus::CorruptHive;
}

} // namespace

RegistryStatus load(Hive hive, Key& root) {
    std::string path = hiveFilePath(hive);
    if (path.empty())
        return RegistryStatus::IoFailed;
    std::string text;
    return loadFile(path, root, text);
}

RegistryStatus update(Hive hive, const Change& change) {
    std::string path = hiveFilePath(hive);
    if (path.empty())
        return RegistryStatus::IoFailed;
    if (int error = files::makeFoldersWithExactMode(files::folderOf(path), folderMode(hive)))
        return statusOf(error);
    files::ExclusiveFileLock lock(path + ".lock", fileMode(hive));
    if (lock.error())
        return statusOf(lock.error());

    Key root;
    std::string before;
    RegistryStatus status = loadFile(path, root, before);
    if (status != RegistryStatus::Ok)
        return status;
    status = change(root);
    if (status != RegistryStatus::Ok)
        return status;
    std::string after = serializeHive(root);
    if (after == before)
        return RegistryStatus::Ok;
    return statusOf(files::replaceFile(path, after, fileMode(hive)));
}

} // namespace hive
} // namespace zarv::platform
