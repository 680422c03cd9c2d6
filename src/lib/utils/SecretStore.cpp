/*
 * Turns secrets into protected registry values and back. Raw keys go straight through
 * storeProtected and loadProtected, while profiles are first serialized by storeMessage or
 * afterwards parsed by loadMessage, which use the same pair. The entropy given when storing has to
 * be rebuilt byte for byte when loading, so a save and its load derive it from the same name or
 * id. Nothing is cached here between calls, and the machine functions ask for the machine id
 * afresh.
 */
#include "utils/SecretStore.h"

#include "platform/DataProtection.h"
#include "protocol/p2pstorage.pb.h"
#include "utils/MachineIdentity.h"
#include "utils/RegistrySettings.h"

#include <Poco/Crypto/RSAKey.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Exception.h>

#include <sstream>

namespace zarv {

namespace {

using platform::Bytes;

const std::string kDatabaseKeysSubkey = "DB";
// Pool profiles and the machine profile share this subkey and are told apart only by the value
// name, a pool id or a machine id.
const std::string kProfilesSubkey = "VRProfile";

// Gives a pool its own subkey, so the same user id can name one value in several pools without a
// clash.
std::string userSecretSubkey(const VaultRingID& vaultringID)
{
    return "User\\" + vaultringID.toString();
}

// Copies the text byte for byte without a terminator; zero bytes inside it are kept, and textOf
// restores the same string.
Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

std::string textOf(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Protects data bound to entropy and stores the blob as subkey\name.
bool storeProtected(const std::string& subkey, const std::string& name, const Bytes& data, const Bytes& entropy)
{
    // An empty database name ends here, as it is both the value name and the entropy.
    if (name.empty() || entropy.empty())
        return false;
    Bytes blob;
    // Protection comes first, so a failure here leaves the registry value as it was.
    if (!platform::protectData(data, entropy, blob))
        return false;
    return setUserRegistryBinary(subkey, name, blob);
}

// Reads the blob of subkey\name and opens it with entropy.
bool loadProtected(const std::string& subkey, const std::string& name, const Bytes& entropy, Bytes& data)
{
    if (name.empty() || entropy.empty())
        return false;
    Bytes blob;
    if (!getUserRegistryBinary(subkey, name, blob))
        return false;
    // Must be the same entropy that storeProtected was given for this value; changing how a caller
    // derives it makes existing blobs unreadable.
    return platform::unprotectData(blob, entropy, data);
}

bool storeMessage(const std::string& name, const google::protobuf::MessageLite& message, const Bytes& entropy)
{
    std::string serialized;
    if (!message.SerializeToString(&serialized))
        return false;
    return storeProtected(kProfilesSubkey, name, bytesOf(serialized), entropy);
}

// The message is untouched when the blob cannot be loaded, but a failed parse may leave it cleared
// or partly filled, so use it only after true.
bool loadMessage(const std::string& name, const Bytes& entropy, google::protobuf::MessageLite& message)
{
    Bytes serialized;
    if (!loadProtected(kProfilesSubkey, name, entropy, serialized))
        return false;
    return message.ParseFromArray(serialized.data(), static_cast<int>(serialized.size()));
}

// This machine's id text, or empty when it is null or cannot be read.
std::string localMachineIdText()
{
    // Only Poco exceptions become the empty text that callers test for; others pass through.
    try {
        const MachineID id = getMachineID(false);
        return id.isNull() ? std::string() : id.toString();
    } catch (const Poco::Exception&) {
        return std::string();
    }
}

// One field of a pool's stored profile.
bool loadProfileField(const VaultRingID& vaultringID, std::string& out,
                      const std::string& (p2pstorageprotocol::VaultringProfile::*field)() const)
{
    // Unprotects and parses the whole profile for one field, which the getter passed in selects. A
    // caller that needs several fields does less work with loadVaultringProfile. The output is
    // assigned only on success.
    p2pstorageprotocol::VaultringProfile profile;
    if (!loadVaultringProfile(vaultringID, profile))
        return false;
    out = (profile.*field)();
    return true;
}

// Turns the false answer into an exception for the loaders that return their result by value and
// have no other way to report failure.
p2pstorageprotocol::LocalMachineProfile loadMachineProfileOrThrow()
{
    p2pstorageprotocol::LocalMachineProfile profile;
    if (!loadLocalMachineProfile(profile))
        throw Poco::Exception("unable to load machine profile");
    return profile;
}

} // namespace

// --- database keys

SecretStore::SecretStore(const std::string& /*connectionName*/)
{
}

// The database name serves as value name and entropy at once, so a blob moved under another
// database's name does not open there.
bool SecretStore::setDatabaseKey(const std::string& databaseName, const std::string& key)
{
    return storeProtected(kDatabaseKeysSubkey, databaseName, bytesOf(key), bytesOf(databaseName));
}

bool SecretStore::getDatabaseKey(const std::string& databaseName, std::string& key)
{
    Bytes plain;
    if (!loadProtected(kDatabaseKeysSubkey, databaseName, bytesOf(databaseName), plain))
        return false;
    // Reached only after a successful load, so a failure leaves the caller's key unchanged.
    key = textOf(plain);
    return true;
}

bool SecretStore::deleteDatabaseKey(const std::string& databaseName)
{
    return !databaseName.empty() && deleteUserRegistryValue(kDatabaseKeysSubkey, databaseName);
}

// --- user secrets

bool setUserSecret(const VaultRingID& vaultringID, const UserID& userID, const std::vector<unsigned char>& secret)
{
    Bytes entropy;
    // The null checks come first, so the machine id is read only for usable ids.
    if (vaultringID.isNull() || userID.isNull() || !machineIdEntropy(entropy))
        return false;
    return storeProtected(userSecretSubkey(vaultringID), userID.toString(), secret, entropy);
}

bool getUserSecret(const VaultRingID& vaultringID, const UserID& userID, std::vector<unsigned char>& secret)
{
    Bytes entropy;
    if (vaultringID.isNull() || userID.isNull() || !machineIdEntropy(entropy))
        return false;
    // Rebuilds subkey, value name and entropy exactly as setUserSecret does; the two must change
    // together.
    return loadProtected(userSecretSubkey(vaultringID), userID.toString(), entropy, secret);
}

// --- pool profiles

bool saveVaultringProfile(const VaultRingID& vaultringID, const std::string& password, const std::string& passphrase,
                          const std::vector<unsigned char>& cipherKey)
{
    if (vaultringID.isNull())
        return false;
    // One id text fills the profile field, names the value and is the entropy;
    // loadVaultringProfile derives the last two again from the pool id.
    const std::string id = vaultringID.toString();
    p2pstorageprotocol::VaultringProfile profile;
    profile.set_vaultringid(id);
    profile.set_password(password);
    profile.set_passphrase(passphrase);
    // The key is raw bytes carried in a string; zero bytes survive because the length travels with
    // it.
    profile.set_cipherkey(textOf(cipherKey));
    return storeMessage(id, profile, bytesOf(id));
}

bool loadVaultringProfile(const VaultRingID& vaultringID, p2pstorageprotocol::VaultringProfile& profile)
{
    if (vaultringID.isNull())
        return false;
    const std::string id = vaultringID.toString();
    return loadMessage(id, bytesOf(id), profile);
}

bool getVaultringPassword(const VaultRingID& vaultringID, std::string& password)
{
    return loadProfileField(vaultringID, password, &p2pstorageprotocol::VaultringProfile::password);
}

bool getVaultringPassphrase(const VaultRingID& vaultringID, std::string& passphrase)
{
    return loadProfileField(vaultringID, passphrase, &p2pstorageprotocol::VaultringProfile::passphrase);
}

bool getVaultringCipherKey(const VaultRingID& vaultringID, std::vector<unsigned char>& cipherKey)
{
    // The getter yields a string, so the key passes through a local one and cipherKey is replaced
    // only on success.
    std::string key;
    if (!loadProfileField(vaultringID, key, &p2pstorageprotocol::VaultringProfile::cipherkey))
        return false;
    cipherKey = bytesOf(key);
    return true;
}

bool deleteVaultringProfile(const VaultRingID& vaultringID)
{
    return !vaultringID.isNull() && deleteUserRegistryValue(kProfilesSubkey, vaultringID.toString());
}

// --- machine profile

bool machineIdEntropy(std::vector<unsigned char>& entropy)
{
    const std::string id = localMachineIdText();
    // On false the caller's entropy is left as it was.
    if (id.empty())
        return false;
    entropy = bytesOf(id);
    return true;
}

// Reads the blob but does not open it, so a profile that can no longer be unprotected still counts
// as present and makes createLocalMachineProfile answer false.
bool hasLocalMachineProfile()
{
    const std::string id = localMachineIdText();
    Bytes blob;
    return !id.empty() && getUserRegistryBinary(kProfilesSubkey, id, blob);
}

bool deleteLocalMachineProfile()
{
    const std::string id = localMachineIdText();
    // A failure to create the subkey ends the call before any delete is tried.
    if (id.empty() || !createUserRegistryKey(kProfilesSubkey))
        return false;
    return deleteUserRegistryValue(kProfilesSubkey, id);
}

bool saveLocalMachineProfile(const p2pstorageprotocol::LocalMachineProfile& profile)
{
    const std::string id = localMachineIdText();
    return !id.empty() && storeMessage(id, profile, bytesOf(id));
}

bool loadLocalMachineProfile(p2pstorageprotocol::LocalMachineProfile& profile)
{
    const std::string id = localMachineIdText();
    return !id.empty() && loadMessage(id, bytesOf(id), profile);
}

bool createLocalMachineProfile(const Poco::Crypto::RSAKey& keyPair, const std::string& keyPassphrase,
                               const Poco::Crypto::X509Certificate& certificate)
{
    const std::string id = localMachineIdText();
    // Checked before the keys are exported, so an existing machine profile is never replaced from
    // here; saveLocalMachineProfile has no such check.
    if (id.empty() || hasLocalMachineProfile())
        return false;
    try {
        std::ostringstream publicKey;
        std::ostringstream privateKey;
        // Writes both halves as PEM text, the private one encrypted with the passphrase unless
        // that is empty.
        keyPair.save(&publicKey, &privateKey, keyPassphrase);
        std::ostringstream certificatePem;
        certificate.save(certificatePem);

        p2pstorageprotocol::LocalMachineProfile profile;
        profile.set_machineid(id);
        // Stored beside the private key because loadMachineKeyPair needs it to open that key
        // again.
        profile.set_passphrase(keyPassphrase);
        profile.set_publickey(publicKey.str());
        profile.set_privatekey(privateKey.str());
        profile.set_certificate(certificatePem.str());
        return saveLocalMachineProfile(profile);
    } catch (const Poco::Exception&) {
        return false;
    }
}

Poco::Crypto::X509Certificate loadMachineCertificate()
{
    const auto profile = loadMachineProfileOrThrow();
    std::istringstream pem(profile.certificate());
    // Text that is no certificate makes the constructor throw its own Poco exception, besides the
    // one for a profile that cannot be loaded.
    return Poco::Crypto::X509Certificate(pem);
}

Poco::Crypto::RSAKey loadMachineKeyPair()
{
    const auto profile = loadMachineProfileOrThrow();
    std::istringstream publicKey(profile.publickey());
    std::istringstream privateKey(profile.privatekey());
    // The constructor reads both streams before it returns, so they may be locals.
    return Poco::Crypto::RSAKey(&publicKey, &privateKey, profile.passphrase());
}

std::string loadMachineKeyPassphrase()
{
    // The passphrase is copied into the result before the temporary profile is destroyed.
    return loadMachineProfileOrThrow().passphrase();
}

} // namespace zarv
