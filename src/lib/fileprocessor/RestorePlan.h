#pragma once

#include "datastore/FileInfoStore.h"

#include <Poco/DateTime.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace zarv {

// Text that many targets of a run hold alike (the folder they go into, the
// root their writes stay below): one copy a folder, not one a file, since a
// restore of many small files holds every target at once.
using SharedText = std::shared_ptr<const std::string>;

inline SharedText sharedText(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// One restore target: the catalog entry and version it restores, where it
// goes, the folder its writes stay below, and the entry's name and type.
struct RestoreTarget {
    std::string fileInfoGUID;
    std::int32_t versionNum = 0; // 0 = the newest stored version
    bool overwriteFiles = false;
    data::FileInfo::Types type = data::FileInfo::NoType;
    SharedText destinationDirectory;
    SharedText root;
    std::string newFileName; // empty = the catalog name
    std::string name;        // the catalog name
};

// A folder row the run recreates below its root: made 0700 while the run
// fills it, given the row's mode and modified time at the run's end when the
// run made it.
struct RestoreFolder {
    std::string path;
    SharedText root;
    std::uint64_t permissions = 0;
    Poco::DateTime modified;
};

// A restore's work: the targets in their order, the folders beside them.
struct RestorePlan {
    std::list<RestoreTarget> targets;
    std::vector<RestoreFolder> folders;
};

} // namespace zarv
