/*
 * Reads and writes typed settings under one product key in the per-user or machine-wide hive, and
 * moves the legacy key's content there. The public accessors pick a hive and go through the typed
 * helpers to readValue and writeValue, which open the key for that one call. Readers check the
 * stored type before they assign the caller's output, so a false return leaves it as it was.
 * Readers and deletions open an existing key, while writers create a missing one.
 */
#include "utils/RegistrySettings.h"

#include <algorithm>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace zarv {

using platform::Hive;
using platform::RegistryKey;
using platform::RegistryStatus;
using platform::RegistryType;
using platform::RegistryValue;

// The trailing backslash matters: productSubkey appends the subkey name directly, so "DB" gives
// "SOFTWARE\Harlix\Harlix Tessary\DB".
const std::string kProductRegistryKey = "SOFTWARE\\Harlix\\Harlix Tessary\\";
const std::string kLegacyProductRegistryKey = "SOFTWARE\\Harlix\\Zarv\\Vaultring\\";
const std::string kPortNumberValue = "portNumber";
const std::string kFixedPortNumberValue = "fixedPortNumber";
const std::string kBackupWorkersValue = "backupWorkers";

namespace {

const std::string kBrandRegistryKey = "SOFTWARE\\Harlix\\";
const std::string kLegacyBrandKeyName = "Zarv";

std::string productSubkey(const std::string& subkey) { return kProductRegistryKey + subkey; }

// A missing key and a missing value both give false. Callers pass a local value and hand its
// content on only after their type check.
bool readValue(Hive hive, const std::string& keyPath, const std::string& name, RegistryValue& value) {
    RegistryKey key;
    return RegistryKey::open(hive, keyPath, key) == RegistryStatus::Ok &&
           key.getValue(name, value) == RegistryStatus::Ok;
}

bool writeValue(Hive hive, const std::string& keyPath, const std::string& name, const RegistryValue& value) {
    RegistryKey key;
    return RegistryKey::create(hive, keyPath, key) == RegistryStatus::Ok &&
           key.setValue(name, value) == RegistryStatus::Ok;
}

// A DWORD of at most 4 bytes, as a number.
bool readDword(Hive hive, const std::string& name, std::uint32_t& number) {
    RegistryValue value;
    if (!readValue(hive, kProductRegistryKey, name, value) || value.type != RegistryType::Dword ||
        value.data.size() > 4)
        return false;
    // Puts the bytes together least significant first, whatever the host's byte order: 0x39 0x30
    // gives 0x3039, or 12345. Missing high bytes count as zero, and the size check above keeps the
    // shift at 24 bits or less.
    std::uint32_t result = 0;
    for (std::size_t i = 0; i < value.data.size(); ++i)
        result |= static_cast<std::uint32_t>(value.data[i]) << (8 * i);
    number = result;
    return true;
}

bool readWord(Hive hive, const std::string& name, std::uint16_t& word) {
    std::uint32_t number = 0;
    if (!readDword(hive, name, number))
        return false;
    // Drops the upper half without failing: a stored 70000 (0x11170) reads as 4464 (0x1170).
    word = static_cast<std::uint16_t>(number & 0xffff);
    return true;
}

bool writeWord(Hive hive, const std::string& name, std::uint16_t word) {
    return writeValue(hive, kProductRegistryKey, name, RegistryValue::dword(word));
}

bool readString(Hive hive, const std::string& name, std::string& text) {
    RegistryValue value;
    if (!readValue(hive, kProductRegistryKey, name, value) ||
        (value.type != RegistryType::String && value.type != RegistryType::ExpandString))
        return false;
    text = value.text();
    return true;
}

bool writeString(Hive hive, const std::string& name, const std::string& text) {
    return writeValue(hive, kProductRegistryKey, name, RegistryValue::string(text));
}

} // namespace

bool setUserRegistryWord(const std::string& name, std::uint16_t value) { return writeWord(Hive::User, name, value); }
bool getUserRegistryWord(const std::string& name, std::uint16_t& value) { return readWord(Hive::User, name, value); }

bool setUserRegistryString(const std::string& name, const std::string& value) {
    return writeString(Hive::User, name, value);
}

bool getUserRegistryString(const std::string& name, std::string& value) {
    return readString(Hive::User, name, value);
}

// Precision ends at six decimals: 0.1234567 is stored as "0.123457" and 0.0000001 as "0.000000".
bool setUserRegistryDouble(const std::string& name, double value) {
    // Fixed notation with 6 decimals, independent of the process locale.
    char buffer[400];
    // The longest finite double has 309 digits before the point, so with sign, point and decimals
    // at most 317 characters are written and the buffer holds them.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    if (result.ec != std::errc())
        return false;
    // to_chars writes no terminating null, so the string is built from the range up to result.ptr.
    return setUserRegistryString(name, std::string(buffer, result.ptr));
}

bool getUserRegistryDouble(const std::string& name, double& value) {
    std::string text;
    if (!getUserRegistryString(name, text))
        return false;
    // strtod stops at the first character that cannot belong to the number, and no end position is
    // asked for, so "2.5x" reads as 2.5 and still returns true.
    value = std::strtod(text.c_str(), nullptr);
    return true;
}

bool setMachineRegistryWord(const std::string& name, std::uint16_t value) {
    return writeWord(Hive::Machine, name, value);
}

bool getMachineRegistryWord(const std::string& name, std::uint16_t& value) {
    return readWord(Hive::Machine, name, value);
}

bool getMachineRegistryDword(const std::string& name, std::uint32_t& value) {
    return readDword(Hive::Machine, name, value);
}

bool setMachineRegistryString(const std::string& name, const std::string& value) {
    return writeString(Hive::Machine, name, value);
}

bool getMachineRegistryString(const std::string& name, std::string& value) {
    return readString(Hive::Machine, name, value);
}

bool createUserRegistryKey(const std::string& subkey) {
    RegistryKey key;
    return RegistryKey::create(Hive::User, productSubkey(subkey), key) == RegistryStatus::Ok;
}

bool setUserRegistryBinary(const std::string& subkey, const std::string& name, const platform::Bytes& data) {
    return writeValue(Hive::User, productSubkey(subkey), name, RegistryValue::binary(data));
}

bool getUserRegistryBinary(const std::string& subkey, const std::string& name, platform::Bytes& data) {
    RegistryValue value;
    if (!readValue(Hive::User, productSubkey(subkey), name, value) || value.type != RegistryType::Binary)
        return false;
    data.swap(value.data);
    return true;
}

bool deleteUserRegistryValue(const std::string& subkey, const std::string& name) {
    RegistryKey key;
    return RegistryKey::open(Hive::User, productSubkey(subkey), key) == RegistryStatus::Ok &&
           key.deleteValue(name) == RegistryStatus::Ok;
}

bool savePortNumber(std::uint16_t port) { return setUserRegistryWord(kPortNumberValue, port); }
bool getUserPortNumber(std::uint16_t& port) { return getUserRegistryWord(kPortNumberValue, port); }
bool getFixedPortNumber(std::uint16_t& port) { return getUserRegistryWord(kFixedPortNumberValue, port); }
bool setMachinePortNumber(std::uint16_t port) { return setMachineRegistryWord(kPortNumberValue, port); }
bool getStoragePortNumber(std::uint16_t& port) { return getMachineRegistryWord(kPortNumberValue, port); }
bool getMachineFixedPortNumber(std::uint16_t& port) { return getMachineRegistryWord(kFixedPortNumberValue, port); }

std::size_t onlineProcessors() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell the count; falling back to 1 keeps backupWorkerCount
    // from returning 0.
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

// With 16 processors online the cap gives 8; a setting of 3 lowers that to 3, while 20 leaves it
// at 8. A setting that reads as 0 is ignored, so the result is at least 1.
std::size_t backupWorkerCount() {
    constexpr std::size_t kMostWorkers = 8;
    std::size_t workers = std::min(onlineProcessors(), kMostWorkers);
    std::uint16_t wanted = 0;
    if (getUserRegistryWord(kBackupWorkersValue, wanted) && wanted >= 1)
        workers = std::min<std::size_t>(workers, wanted);
    return workers;
}

bool copyRegistryTree(const RegistryKey& source, const RegistryKey& destination) {
    return source.copyTreeTo(destination) == RegistryStatus::Ok;
}

long deleteRegistryTree(const RegistryKey& parent, const std::string& name) {
    return static_cast<long>(parent.deleteSubkeyTree(name));
}

// The order protects the data: the legacy tree is deleted only after the copy has reported
// success, so a failure at an earlier step leaves it in place and the next call can start over.
bool moveLegacyRegistryKey(Hive root) {
    RegistryKey legacy;
    if (RegistryKey::open(root, kLegacyProductRegistryKey, legacy) != RegistryStatus::Ok)
        return true; // nothing to move
    RegistryKey product;
    if (RegistryKey::create(root, kProductRegistryKey, product) != RegistryStatus::Ok)
        return false;
    if (!copyRegistryTree(legacy, product))
        return false;
    RegistryKey brand;
    if (RegistryKey::open(root, kBrandRegistryKey, brand) != RegistryStatus::Ok)
        return false;
    // The deletion starts one level above the copied Vaultring key, so all of Zarv goes, whatever
    // else it holds.
    return deleteRegistryTree(brand, kLegacyBrandKeyName) == 0;
}

bool moveLegacyUserRegistryKey() { return moveLegacyRegistryKey(Hive::User); }

bool moveLegacyRegistryKeys() {
    return moveLegacyRegistryKey(Hive::Machine) && moveLegacyRegistryKey(Hive::User);
}

} // namespace zarv
