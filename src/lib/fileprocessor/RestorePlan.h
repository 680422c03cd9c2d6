#pragma once

#include "datastore/FileInfoStore.h"

#include <Poco/DateTime.h>

#include <cstdint>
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
    // Texts of the form texts() gives: the GUID, the name, the new name, one after the other.
    RestoreTarget(std::string texts, std::size_t guidLength, std::size_t nameLength, std::int32_t versionNum,
                  bool overwriteFiles, data::FileInfo::Types type, SharedText destinationDirectory, SharedText root)
        : destinationDirectory(std::move(destinationDirectory)), root(std::move(root)), versionNum(versionNum),
          type(type), overwriteFiles(overwriteFiles), texts_(std::move(texts)),
          guidLength_(static_cast<std::uint32_t>(guidLength)), nameLength_(static_cast<std::uint32_t>(nameLength)) {}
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
    const std::string& texts() const { return texts_; }
    std::size_t guidLength() const { return guidLength_; }
    std::size_t nameLength() const { return nameLength_; }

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

// A plan's targets in their order, held compactly: a restore of many small
// files holds every target at once. Each target is a record in a large block
// (its numbers and lengths as 7-bit groups, a GUID of the usual form as its
// 16 bytes), the records one after another in the order given; the folder and
// root each target shares with those before it are kept once. Targets are
// read back in their order, as copies.
class RestoreTargetList {
public:
    RestoreTargetList() = default;
    RestoreTargetList(RestoreTargetList&&) = default;
    RestoreTargetList& operator=(RestoreTargetList&&) = default;

    void push_back(const RestoreTarget& target);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    RestoreTarget front() const;
    // Calls visit(RestoreTarget) for each target in its order.
    template <class Visit>
    void forEach(Visit&& visit) const {
        for (const Block& block : blocks_)
            for (const char* at = block.bytes.get(); at != block.bytes.get() + block.used;)
                visit(read(at));
    }

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t used;
        std::size_t size;
    };

    void keep(const std::string& record);
    // The target whose record starts at `at`, which it moves past the record.
    RestoreTarget read(const char*& at) const;
    static std::size_t indexOf(std::vector<SharedText>& kept, const SharedText& text);

    std::vector<Block> blocks_;
    std::vector<SharedText> folders_;
    std::vector<SharedText> roots_;
    std::size_t size_ = 0;
    std::string record_; // the record being made
};

// A restore's work: the targets in their order, the folders beside them.
struct RestorePlan {
    RestoreTargetList targets;
    std::vector<RestoreFolder> folders;
};

} // namespace zarv
