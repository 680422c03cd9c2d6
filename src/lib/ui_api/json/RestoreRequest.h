#pragma once

#include <Poco/DateTime.h>

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

namespace zarv {

// One requested entry of a list restore.
struct RestoreFileItem {
    std::string fileInfoGUID;   // catalog id of the file or folder
    std::int32_t versionNum = 0; // 0 = the newest stored version
    std::string newFileName;    // empty = the catalog name
};

// A restore of catalog entries, processed in list order.
struct RestoreRequest {
    std::list<RestoreFileItem> fileList;
    std::string destinationDirectory; // empty = where each entry was backed up from
    bool overwriteFiles = false;
    std::vector<std::string> skipFiles; // catalog ids a folder restore leaves out
};

// A folder restored as it was at a moment.
struct PointInTimeRestoreRequest {
    std::string destinationDirectory; // empty = where the folder was backed up from
    std::string fileInfoGUID;         // the folder
    bool overwriteFiles = false;
    Poco::DateTime latestVersionOnDate; // a new request holds its construction moment
};

// One unit of work of the recovery manager: a file, link or empty folder.
struct RecoveryTarget {
    std::string fileInfoGUID;
    std::int32_t versionNum = 0; // 0 = the newest stored version
    std::string destinationDirectory;
    std::string newFileName; // empty = the catalog name
    bool overwriteFiles = false;
};

// Restore paths come from outside (requests, and catalogs of other identities
// or machines), so they are taken only in forms that cannot leave the place
// they name: no relative folders, no ".." steps, no separators inside names.

// An absolute path without a ".." component and without NUL.
bool isCleanAbsolutePath(std::string_view path);

// A single name: not empty, not "." or "..", no '/' and no NUL.
bool isPlainFileName(std::string_view name);

// The request's destination is empty or a clean absolute path, and every new
// file name is empty or a plain name. Nothing is expanded or made absolute.
bool hasSafeRestorePaths(const RestoreRequest& request);
bool hasSafeRestorePaths(const PointInTimeRestoreRequest& request);

} // namespace zarv
