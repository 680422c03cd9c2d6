#pragma once

#include <string>

#include "utils/Identifiers.h"

namespace Poco::Data {
class Session;
}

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

bool markBackupDatabaseDirty(const VRIdentifier& identity);
bool isBackupDatabaseDirty(const VRIdentifier& identity);
bool clearBackupDatabaseDirty(const VRIdentifier& identity);

} // namespace zarv::data
