#pragma once

#include <QString>

#include <string>

namespace zarv::nativeui {

// What the page is told for a restore request that arrived on the activation
// pipe: the pool id, the folder (with its trailing "/") and the file name; a
// request for an existing folder keeps its path and an empty file name.
struct RestoreTarget {
    QString vaultringId;
    QString pathName;
    QString fileName;
};

// The request's texts are UTF-8. A path that names nothing existing is taken
// as a file path (restoring a deleted file is the likely request); it splits
// at its last "/" ("\" is a file-name character here). Call only with a
// non-empty path.
RestoreTarget convertRestoreRequest(const std::string& vaultringID, const std::string& filePath);

} // namespace zarv::nativeui
