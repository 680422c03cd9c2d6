/*
 * Converts a login to a protobuf message, seals it and stores it as a registry value, and takes
 * the same path backwards for reading. The pool id serves as value name and as entropy, so both
 * directions need the same id. loadAll finds the names by listing the key and passes each suitable
 * one to load.
 */
#include "nativeui/LoginPreferenceStore.h"

#include "protocol/p2pstorage.pb.h"
#include "platform/DataProtection.h"
#include "platform/Registry.h"
#include "utils/RegistrySettings.h"

namespace zarv::nativeui {

namespace {

const std::string kLoginSubkey = "User";
constexpr std::size_t kPoolIdLength = 36;
// Longer value names stop a registry listing with an error.
constexpr std::size_t kMaxValueNameLength = 255;

// The raw bytes of the id, without a terminator. Changing this form would make logins already
// stored unreadable.
platform::Bytes entropyOf(const std::string& vaultringID) {
    return platform::Bytes(vaultringID.begin(), vaultringID.end());
}

} // namespace

bool LoginPreferenceStore::save(const LoginPreference& preference) const {
    if (preference.vaultringID.empty() || preference.userName.empty())
        return false;
    p2pstorageprotocol::Credentials message;
    message.set_vaultringid(preference.vaultringID);
    p2pstorageprotocol::Credential* credential = message.add_credentials();
    credential->set_vaultringid(preference.vaultringID);
    credential->set_username(preference.userName);
    // The field is left unset, not set to empty, when the password is not kept. load derives
    // savePassword from its presence, so an empty password that was to be kept still comes back
    // with savePassword true.
    if (preference.savePassword)
        credential->set_password(preference.password);
    std::string plain;
    if (!message.SerializeToString(&plain))
        return false;
    platform::Bytes sealed;
    if (!platform::protectData(platform::Bytes(plain.begin(), plain.end()), entropyOf(preference.vaultringID), sealed))
        return false;
    return setUserRegistryBinary(kLoginSubkey, preference.vaultringID, sealed);
}

bool LoginPreferenceStore::load(const std::string& vaultringID, LoginPreference& preference) const {
    platform::Bytes sealed;
    platform::Bytes plain;
    if (!getUserRegistryBinary(kLoginSubkey, vaultringID, sealed) ||
        !platform::unprotectData(sealed, entropyOf(vaultringID), plain))
        return false;
    p2pstorageprotocol::Credentials message;
    // Both checks come before the first assignment, so a failed load leaves the caller's
    // preference unchanged.
    if (!message.ParseFromArray(plain.data(), static_cast<int>(plain.size())) || message.credentials_size() != 1)
        return false;
    const p2pstorageprotocol::Credential& credential = message.credentials(0);
    preference.vaultringID = credential.vaultringid();
    preference.userName = credential.username();
    preference.savePassword = credential.has_password();
    preference.password = credential.has_password() ? credential.password() : std::string();
    return true;
}

bool LoginPreferenceStore::loadAll(std::vector<LoginPreference>& preferences) const {
    platform::RegistryKey key;
    platform::RegistryValueList values;
    if (platform::RegistryKey::open(platform::Hive::User, kProductRegistryKey + kLoginSubkey, key) !=
            platform::RegistryStatus::Ok ||
        key.listValues(values) != platform::RegistryStatus::Ok)
        return false;
    bool loadedAny = false;
    for (const auto& [name, value] : values) {
        // A name of 255 characters passes here and is skipped below for its length; one of 256
        // ends the listing with false.
        if (name.size() > kMaxValueNameLength)
            return false;
        // Other values may share the key; they are passed over and do not count as failures.
        if (value.type != platform::RegistryType::Binary || name.size() != kPoolIdLength)
            continue;
        LoginPreference preference;
        // Reads the value again by its name, so the listing and a single load accept the same
        // data.
        if (!load(name, preference))
            return false;
        preferences.push_back(preference);
        loadedAny = true;
    }
    // False for a key without logins too, so the result alone does not tell "none" from "failed".
    return loadedAny;
}

} // namespace zarv::nativeui
