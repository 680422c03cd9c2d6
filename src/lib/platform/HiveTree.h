#pragma once

#include "platform/Registry.h"

#include <string>
#include <vector>

// The in-memory form of one hive and its text file format.
namespace zarv::platform::hive {

// Key and value names compare with ASCII letters folded to lower case.
std::string foldCase(const std::string& name);
bool sameName(const std::string& a, const std::string& b);

class Key {
public:
    Key() = default;
    explicit Key(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    const RegistryValueList& values() const { return values_; }
    const std::vector<Key>& subkeys() const { return subkeys_; }

    const RegistryValue* findValue(const std::string& name) const;
    // Replaces the value's type and data, keeping the stored name's case, or appends it.
    void setValue(const std::string& name, const RegistryValue& value);
    bool eraseValue(const std::string& name);

    Key* findSubkey(const std::string& name);
    const Key* findSubkey(const std::string& name) const;
    // The subkey, created when missing (subkeys stay sorted by folded name).
    Key& ensureSubkey(const std::string& name);
    bool eraseSubkey(const std::string& name);

    // The key at a path of components below this key, or nullptr.
    Key* find(const std::vector<std::string>& path);
    const Key* find(const std::vector<std::string>& path) const;
    Key& ensure(const std::vector<std::string>& path);

    // Parsing appends values as they come and then keeps one per name (the
    // last), which is linear where setValue per line would be quadratic.
    void appendParsedValue(std::string name, RegistryValue value);
    void collapseRepeatedValues();

    // Every value and subkey of source, merged in (values of the same name replaced).
    void mergeFrom(const Key& source);

private:
    std::vector<Key>::iterator lowerBound(const std::string& name);

    std::string name_;
    RegistryValueList values_;
    std::vector<Key> subkeys_;
};

// Splits a "\"-separated key path into its components, skipping empty ones.
// False when a component holds a control character.
bool splitKeyPath(const std::string& path, std::vector<std::string>& components);
std::string joinKeyPath(const std::vector<std::string>& components);

// A text in double quotes with \\, \", \n, \r, \t and \xHH escapes, as the
// hive file writes names and strings.
std::string quoteText(const std::string& text);

// The hive file format (see README): false when the text does not parse.
bool parseHive(const std::string& text, Key& root);
std::string serializeHive(const Key& root);

} // namespace zarv::platform::hive
