/*
 * Moves a folder tree by copying and deleting file by file, calling itself for each subfolder.
 * Since each file leaves the source once copied, a move that was cut short continues with what
 * remains when called again.
 */
#include "agent/DataFolderMove.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <cstdio>

namespace zarv {

bool moveDataFolder(const std::string& source, const std::string& destination) {
    Poco::File sourceFolder(source);
    if (!sourceFolder.exists())
        return true;
    if (destination.empty()) {
        std::printf("failed to create new data path\n");
        return false;
    }
    Poco::File(destination).createDirectories();

    const Poco::Path destinationPath = Poco::Path::forDirectory(destination);
    for (Poco::DirectoryIterator it(source), end; it != end; ++it) {
        Poco::File entry(it->path());
        // Tested first because isFile() and isDirectory() follow links, and a linked folder's
        // contents would otherwise be moved out of their real place.
        if (entry.isLink())
            continue;
        Poco::Path target(destinationPath, it.name());
        if (entry.isFile()) {
            // A failed copy throws before the removal, so the source file survives.
            entry.copyTo(target.toString());
            entry.remove();
        } else if (entry.isDirectory()) {
            target.makeDirectory();
            if (!moveDataFolder(entry.path(), target.toString()))
                return false;
        }
    }

    try {
        sourceFolder.remove(true);
    } catch (const Poco::Exception&) {
        // What could not be moved stays behind; the move itself succeeded.
    }
    return true;
}

} // namespace zarv
