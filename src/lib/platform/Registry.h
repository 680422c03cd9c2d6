#pragma once

#include "platform/Bytes.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zarv::platform {

// The settings store: two file-backed hives of keys and typed values with the
// registry's semantics. The user hive lives below the user's configuration
// folder (file mode 0600), the machine hive below the machine-wide
// configuration folder (writable only by an administrator).
//
// No state is kept between calls: every read loads the current hive file, and
// every write is a read-modify-write under an advisory lock on the hive's lock
// file that lands atomically (temporary file, fsync, rename), so concurrent
// writers in any process never lose each other's values and a crash never
// leaves a torn hive.
//
// Key paths are "\"-separated as on Windows ("SOFTWARE\Harlix\Harlix Tessary\");
// leading, trailing and doubled separators are ignored; the empty path is the
// hive's root. Key and value names compare case-insensitively (ASCII letters)
// and keep the case they were created with.
enum class Hive { User, Machine };

// Value types, numbered as the Windows registry numbers them.
enum class RegistryType : std::uint32_t {
    String = 1,       // REG_SZ
    ExpandString = 2, // REG_EXPAND_SZ (never expanded)
    Binary = 3,       // REG_BINARY
    Dword = 4,        // REG_DWORD
    Qword = 11,       // REG_QWORD
};

// Results, numbered like the Windows error codes they stand for.
enum class RegistryStatus : long {
    Ok = 0,
    NotFound = 2,           // ERROR_FILE_NOT_FOUND: no such key or value
    AccessDenied = 5,       // ERROR_ACCESS_DENIED: the hive file cannot be written
    InvalidData = 13,       // ERROR_INVALID_DATA: a DWORD/QWORD of the wrong size
    InvalidParameter = 87,  // ERROR_INVALID_PARAMETER: a name that cannot be stored, a closed key
    AlreadyExists = 183,    // ERROR_ALREADY_EXISTS: setValueIfAbsent found the value
    CorruptHive = 1009,     // ERROR_BADDB: the hive file does not parse (it is never overwritten)
    IoFailed = 1016,        // ERROR_REGISTRY_IO_FAILED: reading or writing the hive file failed
};

// One typed value. data holds the value's bytes: DWORD 4 bytes and QWORD
// 8 bytes little-endian, String/ExpandString the UTF-8 text without any
// terminator, Binary the raw bytes.
struct RegistryValue {
    RegistryType type = RegistryType::Binary;
    Bytes data;

    static RegistryValue dword(std::uint32_t value);
    static RegistryValue qword(std::uint64_t value);
    static RegistryValue string(const std::string& text);
    static RegistryValue expandString(const std::string& text);
    static RegistryValue binary(Bytes bytes);

    // The data as text (for String and ExpandString).
    std::string text() const;

    bool operator==(const RegistryValue&) const = default;
};

using RegistryValueList = std::vector<std::pair<std::string, RegistryValue>>;

// A handle on one key: the hive and the key's path. Every operation goes to the
// hive file afresh; an operation on a key that another handle has deleted in
// the meantime answers NotFound.
class RegistryKey {
public:
    RegistryKey() = default; // closed: every operation answers InvalidParameter

    // Opens an existing key.
    static RegistryStatus open(Hive hive, const std::string& path, RegistryKey& key);
    // Opens a key, creating it and all missing parents.
    static RegistryStatus create(Hive hive, const std::string& path, RegistryKey& key);

    bool isOpen() const { return open_; }
    Hive hive() const { return hive_; }
    // The normalised path: components joined by "\", no leading or trailing "\".
    const std::string& path() const { return path_; }

    RegistryStatus openSubkey(const std::string& relativePath, RegistryKey& key) const;
    RegistryStatus createSubkey(const std::string& relativePath, RegistryKey& key) const;

    RegistryStatus getValue(const std::string& name, RegistryValue& value) const;
    RegistryStatus setValue(const std::string& name, const RegistryValue& value) const;
    RegistryStatus deleteValue(const std::string& name) const;
    // Writes the value only when none of that name exists (AlreadyExists
    // otherwise), in one locked write: concurrent creators agree on one value.
    RegistryStatus setValueIfAbsent(const std::string& name, const RegistryValue& value) const;

    // Values in the order they were first written; subkey names sorted
    // case-insensitively.
    RegistryStatus listValues(RegistryValueList& values) const;
    RegistryStatus listSubkeys(std::vector<std::string>& names) const;

    // Deletes the subkey (a relative path) with everything below it, in one write.
    RegistryStatus deleteSubkeyTree(const std::string& relativePath) const;

    // Copies every value and subkey below this key into destination (which must
    // exist; it may lie in the other hive), replacing values of the same name.
    // Within one hive the copy is a single write.
    RegistryStatus copyTreeTo(const RegistryKey& destination) const;

private:
    RegistryKey(Hive hive, std::string path) : open_(true), hive_(hive), path_(std::move(path)) {}

    bool open_ = false;
    Hive hive_ = Hive::User;
    std::string path_;
};

// The hive's file: "<user configuration folder>/Harlix/user.hive" or
// "<machine configuration folder>/Harlix/machine.hive"; empty when the folder
// is unknown.
std::string hiveFilePath(Hive hive);

} // namespace zarv::platform
