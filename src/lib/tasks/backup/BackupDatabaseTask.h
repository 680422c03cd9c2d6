#pragma once

#include "tasks/Task.h"
#include "utils/Identifiers.h"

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
    VRIdentifier identity_;
};

// Whether a BackupDatabaseTask of the identity exists (queued, running or not yet released).
bool isDatabaseBackupActive(const VRIdentifier& identity);

} // namespace zarv::backup::tasks
