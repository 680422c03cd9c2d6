#pragma once

namespace Poco::Data {
class Session;
}

namespace zarv {
class VRIdentifier;
}

namespace zarv::data {

// Schema function of a backup database: brings every store's tables to the
// versions the code expects, store by store, stopping at the first failure.
bool createBackupTables(Poco::Data::Session& session);

// Writes the identity rows of a freshly created backup database ("UserID",
// "VaultringID", "MachineID", "MachineName", "IsDirty", "osName", "osVersion",
// "osArchitecture"); false for an identity with a null id.
bool saveMachineIdentity(const VRIdentifier& identity, Poco::Data::Session& session);

} // namespace zarv::data
