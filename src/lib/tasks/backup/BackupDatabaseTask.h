#pragma once

#include "tasks/Task.h"
#include "utils/ExclusiveTemporaryFile.h"
#include "utils/Identifiers.h"

#include <functional>
#include <memory>
#include <string>

namespace zarv::backup::tasks {

// Copies one identity's catalog and stores the copy in the pool as an
// encoded chunk of type 2 under the identity's text form (type 14, no name).
// At most one exists per identity: from its construction to its release the
// identity counts as active, and a second construction throws.
class BackupDatabaseTask : public Task {
public:
    explicit BackupDatabaseTask(const VRIdentifier& identity);
    ~BackupDatabaseTask() override;

    void execute() override;

    const VRIdentifier& identity() const { return identity_; }

private:
    // Encodes the copy into chunk and stores it; throws on failure.
    void storeCopy(ExclusiveTemporaryFile& copy, ExclusiveTemporaryFile& chunk, unsigned version);

    VRIdentifier identity_;
};

// Makes the task's temporary files (folder, prefix); throws when it can't.
using TemporaryFileMaker =
    std::function<std::unique_ptr<ExclusiveTemporaryFile>(const std::string& folder, const std::string& prefix)>;
// Test seam: while set, the tasks make their temporary files through maker.
void setTemporaryFileMakerForTesting(TemporaryFileMaker maker);

// Whether a BackupDatabaseTask of the identity exists (queued, running or not yet released).
bool isDatabaseBackupActive(const VRIdentifier& identity);

} // namespace zarv::backup::tasks
