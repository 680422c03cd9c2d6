#pragma once

#include "datastore/StoredFileVersionStore.h"
#include "utils/Identifiers.h"

#include <Poco/Data/Session.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zarv::backup::versionpolicy {

// The oldest prunable versions of the files a backup job is about to prune
// one after the other, read in one query when the first of them is asked
// for: one read of the catalog for a group of committed files instead of
// one each, each of which would decrypt its pages again after the job's
// last commit.
class OldestVersionWindow {
public:
    // The files to be asked for next, in place of those expected before.
    void expect(const VRIdentifier& identity, std::vector<std::string> fileInfoGUIDs);

    // The file's oldest prunable version as the window read it (status 0
    // when it has none), handed out once; empty when the file is not
    // expected or the window could not be read.
    std::optional<data::StoredFileVersion> take(Poco::Data::Session& session, const VRIdentifier& identity,
                                                const std::string& fileInfoGUID);

private:
    void read(Poco::Data::Session& session);

    VRIdentifier identity_;
    std::vector<std::string> expected_;
    bool read_ = false;
    std::unordered_map<std::string, data::StoredFileVersion> oldest_;
};

} // namespace zarv::backup::versionpolicy
