/*
 * Decides whether the destination and new file names of a restore request have an accepted form.
 * It only inspects the text and never touches the file system, so symbolic links are not resolved.
 */
#include "ui_api/json/RestoreRequest.h"

#include <algorithm>

namespace zarv {

bool isCleanAbsolutePath(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    // Compares whole components, so "/a/../b" is refused but "/a..b" passes. The bound includes
    // path.size() because a trailing slash leaves an empty last component starting there; substr
    // accepts that position.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (path.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

namespace {

bool isSafeDestination(const std::string& destination) {
    return destination.empty() || isCleanAbsolutePath(destination);
}

} // namespace

// An empty file list passes, leaving the destination to decide.
bool hasSafeRestorePaths(const RestoreRequest& request) {
    return isSafeDestination(request.destinationDirectory) &&
           std::all_of(request.fileList.begin(), request.fileList.end(), [](const RestoreFileItem& item) {
               return item.newFileName.empty() || isPlainFileName(item.newFileName);
           });
}

bool hasSafeRestorePaths(const PointInTimeRestoreRequest& request) {
    return isSafeDestination(request.destinationDirectory);
}

} // namespace zarv
