#pragma once

#include "platform/Bytes.h"
#include "platform/Registry.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarv {

// Typed accessors on the product key "SOFTWARE\Harlix\Harlix Tessary\" of the
// per-user hive and of the machine-wide hive. Each call opens the key afresh
// and keeps no state. All return true on success; on failure they return
// false, leave the output unchanged and log nothing. None throws.

extern const std::string kProductRegistryKey;       // "SOFTWARE\Harlix\Harlix Tessary\"
extern const std::string kLegacyProductRegistryKey; // "SOFTWARE\Harlix\Zarv\Vaultring\"
extern const std::string kPortNumberValue;          // "portNumber"
extern const std::string kFixedPortNumberValue;     // "fixedPortNumber"
extern const std::string kBackupWorkersValue;       // "backupWorkers"

// Words are 16-bit quantities stored as DWORDs (upper 16 bits zero); a read
// keeps the low 16 bits of whatever DWORD is stored and fails on any other type.
bool setUserRegistryWord(const std::string& name, std::uint16_t value);
bool getUserRegistryWord(const std::string& name, std::uint16_t& value);
// Strings are written as REG_SZ and read back from REG_SZ or REG_EXPAND_SZ
// (never expanded).
bool setUserRegistryString(const std::string& name, const std::string& value);
bool getUserRegistryString(const std::string& name, std::string& value);
// Doubles are strings in fixed notation with 6 decimals; a text without a
// number reads as 0.0.
bool setUserRegistryDouble(const std::string& name, double value);
bool getUserRegistryDouble(const std::string& name, double& value);

bool setMachineRegistryWord(const std::string& name, std::uint16_t value);
bool getMachineRegistryWord(const std::string& name, std::uint16_t& value);
bool getMachineRegistryDword(const std::string& name, std::uint32_t& value);
bool setMachineRegistryString(const std::string& name, const std::string& value);
bool getMachineRegistryString(const std::string& name, std::string& value);

// Binary values in a subkey of the per-user product key ("DB", "VRProfile",
// "User\<pool id>" ...), as the protected secret store keeps them.
// setUserRegistryBinary creates the subkey when missing; getUserRegistryBinary
// fails when the subkey or value is missing or the value is not REG_BINARY;
// deleteUserRegistryValue fails when the subkey or the value is missing.
bool createUserRegistryKey(const std::string& subkey);
bool setUserRegistryBinary(const std::string& subkey, const std::string& name, const platform::Bytes& data);
bool getUserRegistryBinary(const std::string& subkey, const std::string& name, platform::Bytes& data);
bool deleteUserRegistryValue(const std::string& subkey, const std::string& name);

// Ports.
bool savePortNumber(std::uint16_t port);           // per-user "portNumber"
bool getUserPortNumber(std::uint16_t& port);       // per-user "portNumber"
bool getFixedPortNumber(std::uint16_t& port);      // per-user "fixedPortNumber"
bool setMachinePortNumber(std::uint16_t port);     // machine-wide "portNumber"
bool getStoragePortNumber(std::uint16_t& port);    // machine-wide "portNumber"
bool getMachineFixedPortNumber(std::uint16_t& port); // machine-wide "fixedPortNumber"

// The processors online, at least 1.
std::size_t onlineProcessors();

// Files a backup job or a restore works on at once: the online cores, at most
// 8; a per-user "backupWorkers" from 1 up lowers it (1: one file at a time).
std::size_t backupWorkerCount();

// Key operations.
// Copies every value and subkey of source into destination; true when all were copied.
bool copyRegistryTree(const platform::RegistryKey& source, const platform::RegistryKey& destination);
// Deletes parent\name with its whole tree; the registry error code, 0 on success.
long deleteRegistryTree(const platform::RegistryKey& parent, const std::string& name);
// Moves root\"SOFTWARE\Harlix\Zarv\Vaultring\" into the product key and removes
// the legacy brand key "SOFTWARE\Harlix\Zarv"; true when there was nothing to
// move or the move succeeded.
bool moveLegacyRegistryKey(platform::Hive root);
// The legacy move of the per-user root (used by start-up).
bool moveLegacyUserRegistryKey();
// The legacy move of the machine root, then, only if that succeeded, of the per-user root.
bool moveLegacyRegistryKeys();

} // namespace zarv
