/*
 * Splits a restore request's path into folder and file name, unless it names an existing folder.
 */
#include "nativeui/RestoreRequest.h"

#include <QFileInfo>

namespace zarv::nativeui {

RestoreTarget convertRestoreRequest(const std::string& vaultringID, const std::string& filePath) {
    RestoreTarget target{QString::fromStdString(vaultringID), QString::fromStdString(filePath), QString()};
    if (QFileInfo(target.pathName).isDir())
        return target;
    // "/a/b.txt" gives "/a/" and "b.txt"; without a slash, the -1 leaves the folder empty.
    const int slash = target.pathName.lastIndexOf(QLatin1Char('/'));
    target.fileName = target.pathName.mid(slash + 1);
    target.pathName = target.pathName.left(slash + 1);
    return target;
}

} // namespace zarv::nativeui
