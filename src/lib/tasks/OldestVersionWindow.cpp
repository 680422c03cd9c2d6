/*
 * Answers take for a group of files from one query: expect sets the identity and the files, the
 * first matching take reads them all, and later ones are served from the map. Calling expect again
 * drops whatever was left.
 */
#include "tasks/OldestVersionWindow.h"

#include <algorithm>

namespace zarv::backup::versionpolicy {

void OldestVersionWindow::expect(const VRIdentifier& identity, std::vector<std::string> fileInfoGUIDs) {
    identity_ = identity;
    expected_ = std::move(fileInfoGUIDs);
    // Sorted because take finds files by binary search; erasing from the list later keeps the
    // order.
    std::sort(expected_.begin(), expected_.end());
    read_ = false;
    oldest_.clear();
}

std::optional<data::StoredFileVersion> OldestVersionWindow::take(Poco::Data::Session& session,
                                                                 const VRIdentifier& identity,
                                                                 const std::string& fileInfoGUID) {
    if (!(identity == identity_))
        return std::nullopt;
    if (!std::binary_search(expected_.begin(), expected_.end(), fileInfoGUID))
        return std::nullopt;
    if (!read_)
        read(session);
    if (!read_)
        return std::nullopt;
    // Once, however often it was expected: a second prune of the file reads what the first left.
    const auto expected = std::equal_range(expected_.begin(), expected_.end(), fileInfoGUID);
    expected_.erase(expected.first, expected.second);
    // Stays at its default when the query found nothing for the file, which differs from the empty
    // optional.
    data::StoredFileVersion oldest;
    if (const auto found = oldest_.find(fileInfoGUID); found != oldest_.end()) {
        oldest = std::move(found->second);
        oldest_.erase(found);
    }
    return oldest;
}

void OldestVersionWindow::read(Poco::Data::Session& session) {
    data::StoredFileVersionStore::VersionList versions;
    if (!data::StoredFileVersionStore(&session).getOldestVersionsOfFiles(expected_, versions)) {
        // With the list emptied, later takes end at the search and don't repeat the failed query.
        expected_.clear();
        return;
    }
    read_ = true;
    for (data::StoredFileVersion& version : versions) {
        // The key needs its own copy, as moving the version takes its GUID along.
        std::string guid = version.fileInfoGUID;
        oldest_.emplace(std::move(guid), std::move(version));
    }
}

} // namespace zarv::backup::versionpolicy
