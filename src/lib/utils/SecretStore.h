#pragma once

#include "utils/Identifiers.h"

#include <string>
#include <vector>

namespace Poco::Crypto {
class RSAKey;
class X509Certificate;
}

namespace p2pstorageprotocol {
class VaultringProfile;
class LocalMachineProfile;
}

namespace zarv {

// Secrets kept in the per-user registry below "SOFTWARE\Harlix\Harlix Tessary\",
// each a REG_BINARY value holding a blob of the platform's data protection
// for the running account, with additional entropy that binds the blob to
// its place. Nothing is ever stored or logged in clear. Every operation
// answers false on any failure and logs nothing.

// Database keys below "DB\", each named by its database and bound to that
// name. The set name given by the connection managers does not separate
// keys: every set shares the one "DB\" key.
class SecretStore {
public:
    explicit SecretStore(const std::string& connectionName);

    bool setDatabaseKey(const std::string& databaseName, const std::string& key);
    bool getDatabaseKey(const std::string& databaseName, std::string& key);
    bool deleteDatabaseKey(const std::string& databaseName);
    bool isDatabaseEncryptionEnabled() const { return true; }
};

// A user's pool key: value named by the user id below "User\<pool id>",
// bound to this machine's id (a changed machine id makes it unreadable).
bool setUserSecret(const VaultRingID& vaultringID, const UserID& userID,
                   const std::vector<unsigned char>& secret);
bool getUserSecret(const VaultRingID& vaultringID, const UserID& userID,
                   std::vector<unsigned char>& secret);

// Pool profile: value named by the pool id below "VRProfile\", bound to the
// pool id text.
bool saveVaultringProfile(const VaultRingID& vaultringID, const std::string& password,
                          const std::string& passphrase, const std::vector<unsigned char>& cipherKey);
bool loadVaultringProfile(const VaultRingID& vaultringID, p2pstorageprotocol::VaultringProfile& profile);
bool getVaultringPassword(const VaultRingID& vaultringID, std::string& password);
bool getVaultringPassphrase(const VaultRingID& vaultringID, std::string& passphrase);
bool getVaultringCipherKey(const VaultRingID& vaultringID, std::vector<unsigned char>& cipherKey);
bool deleteVaultringProfile(const VaultRingID& vaultringID);

// Machine profile: value named by this machine's id below "VRProfile\",
// bound to the machine id text.
bool hasLocalMachineProfile();
bool deleteLocalMachineProfile();
bool saveLocalMachineProfile(const p2pstorageprotocol::LocalMachineProfile& profile);
bool loadLocalMachineProfile(p2pstorageprotocol::LocalMachineProfile& profile);
// False when a profile exists already (it is left unchanged).
bool createLocalMachineProfile(const Poco::Crypto::RSAKey& keyPair, const std::string& keyPassphrase,
                               const Poco::Crypto::X509Certificate& certificate);
// These three throw Poco::Exception "unable to load machine profile" when no
// profile can be loaded.
Poco::Crypto::X509Certificate loadMachineCertificate();
Poco::Crypto::RSAKey loadMachineKeyPair();
std::string loadMachineKeyPassphrase();

// This machine's id text as bytes; false when the id is null or cannot be read.
bool machineIdEntropy(std::vector<unsigned char>& entropy);

} // namespace zarv
