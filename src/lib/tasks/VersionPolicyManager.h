#pragma once

#include "datastore/FileInfoStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "tasks/OldestVersionWindow.h"
#include "tasks/Task.h"
#include "tasks/VersionPolicy.h"
#include "utils/Identifiers.h"

#include <Poco/Data/Session.h>

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <map>
#include <optional>

namespace zarv::backup::versionpolicy {

// Deletes the stored versions that the version policy of a file's plan no
// longer keeps, for one run of the task it watches for stop requests.
// Prunable versions are the complete, unlocked and not skipped ones.
class VersionPolicyManager : private boost::noncopyable {
public:
    explicit VersionPolicyManager(Task& task);
    virtual ~VersionPolicyManager();

    // True when the task is asked to cancel or to suspend.
    bool isStopRequested() const;
    // Prunes every plain file of the identity.
    bool enforcePolicy(const VRIdentifier& identity);
    bool pruneFileVersions(const VRIdentifier& identity, const data::FileInfo& file);
    // The files to be pruned next: their oldest versions are read together.
    void expectFiles(const VRIdentifier& identity, std::vector<std::string> fileInfoGUIDs);
    // The policy of the file's live plan; false (invalid policy) without one.
    bool getVersionPolicyToUse(const VRIdentifier& identity, const data::FileInfo& file,
                               zarv::versionpolicy::VersionPolicy& policy);
    // Deletes the oldest versions of the list beyond the policy's keep count.
    bool pruneVersionList(const VRIdentifier& identity, const zarv::versionpolicy::VersionPolicy& policy,
                          const data::StoredFileVersionStore::VersionList& versions);
    // Only a complete, unlocked version read from a row is deleted, and only
    // when its current row still says so.
    bool deleteVersion(const VRIdentifier& identity, const data::StoredFileVersion& version);

private:
    bool pruneSmartVersions(const VRIdentifier& identity, Poco::Data::Session& session, const data::FileInfo& file,
                            const zarv::versionpolicy::VersionPolicy& policy);

    // The identity's catalog session, taken once per run of the manager.
    Poco::Data::Session& sessionOf(const VRIdentifier& identity);

    // Whether the file type exists; looked up (and a missing one logged) once per type and run.
    bool hasFileType(Poco::Data::Session& session, std::int32_t fileTypeID);

    Task& task_;
    OldestVersionWindow oldestAhead_;
    std::map<std::int32_t, bool> fileTypesSeen_;
    // Each plan's policy, read once per run (a plan changed meanwhile cancels
    // the backup job whose run this is).
    std::map<std::string, std::optional<zarv::versionpolicy::VersionPolicy>> plansSeen_;
    VRIdentifier sessionIdentity_;
    std::optional<Poco::Data::Session> session_;
};

} // namespace zarv::backup::versionpolicy
