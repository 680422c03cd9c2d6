#pragma once

#include <optional>
#include <string>

#include "utils/Identifiers.h"

#include <Poco/Data/Session.h>

namespace zarv::data {

// The KeyValue row that flags a catalog as changed since its last copy.
inline const std::string kIsDirtyKey = "IsDirty";

// The identity recorded in a backup database ("VaultringID", "UserID",
// "MachineID"); the null identity when one of them is missing.
VRIdentifier readDatabaseIdentifier(Poco::Data::Session& session);

// Called inside a writing store's transaction, before it commits: sets
// "IsDirty" and, when it was not set, emits databaseDirty on this thread. A
// failed write throws, so the caller's write fails and rolls back.
void markDatabaseDirty(Poco::Data::Session& session);

// While one lives on a thread, markDatabaseDirty there only notes that a write
// asked for it, and `markIfAsked` marks the catalog once for all of them (one
// read of the flag for a batch of writes instead of one for each).
class DirtyMarkBatch {
public:
    DirtyMarkBatch();
    ~DirtyMarkBatch();
    DirtyMarkBatch(const DirtyMarkBatch&) = delete;
    DirtyMarkBatch& operator=(const DirtyMarkBatch&) = delete;

    // markDatabaseDirty, when a write of the batch asked for it; whether it
    // did (the flag is then set in the session's transaction).
    bool markIfAsked(Poco::Data::Session& session);

private:
    friend void markDatabaseDirty(Poco::Data::Session& session);
    DirtyMarkBatch* outer_;
    bool asked_ = false;
};

// The identity's catalog session, or none when it has no catalog file or the
// session is not connected.
std::optional<Poco::Data::Session> backupSessionIfAny(const VRIdentifier& identity);

bool markBackupDatabaseDirty(const VRIdentifier& identity);
// False as well for an identity whose catalog can't be opened.
bool isBackupDatabaseDirty(const VRIdentifier& identity);
bool clearBackupDatabaseDirty(const VRIdentifier& identity);

} // namespace zarv::data
