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
// goes, the folder its writes stay below, and the entry's name and type. Its
// three texts share one allocation.
class RestoreTarget {
public:
    RestoreTarget(const std::string& fileInfoGUID, std::int32_t versionNum, bool overwriteFiles,
                  data::FileInfo::Types type, SharedText destinationDirectory, SharedText root,
                  const std::string& newFileName, const std::string& name)
        : destinationDirectory(std::move(destinationDirectory)), root(std::move(root)), versionNum(versionNum),
          type(type), overwriteFiles(overwriteFiles), guidLength_(static_cast<std::uint32_t>(fileInfoGUID.size())),
          nameLength_(static_cast<std::uint32_t>(name.size())) {
        texts_.reserve(fileInfoGUID.size() + name.size() + newFileName.size());
        texts_.append(fileInfoGUID).append(name).append(newFileName);
    }

    std::string fileInfoGUID() const { return texts_.substr(0, guidLength_); }
    // The catalog name.
    std::string name() const { return texts_.substr(guidLength_, nameLength_); }
    // Empty: the catalog name.
    std::string newFileName() const { return texts_.substr(std::size_t{guidLength_} + nameLength_); }

    SharedText destinationDirectory;
    SharedText root;
    std::int32_t versionNum = 0; // 0 = the newest stored version
    data::FileInfo::Types type = data::FileInfo::NoType;
    bool overwriteFiles = false;

private:
    std::string texts_; // the GUID, the name, the new name
    std::uint32_t guidLength_;
    std::uint32_t nameLength_;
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
