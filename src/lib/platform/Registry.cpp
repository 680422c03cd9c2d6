/*
 * Carries out registry operations on a key tree fetched anew for each call, since a RegistryKey
 * holds just an open flag, a hive and a normalised path. Paths are split into components first;
 * reads then go through hive::load and a lookup, writes through hive::update with a callback that
 * finds the key and changes it. Closed handles and unusable paths are turned away before the hive
 * is touched, and a caller's output is assigned once the operation has succeeded.
 */
#include "platform/Registry.h"

#include "platform/HiveStore.h"

namespace zarv::platform {

namespace {

// Byte i takes bits 8i to 8i+7, so the result does not depend on the machine's byte order: 300
// (0x012C) in 4 bytes becomes 2C 01 00 00.
Bytes littleEndian(std::uint64_t value, std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

// The data member is public, so a caller can build a number with any byte count; the width is
// checked here before it can be stored. Text and binary values have no fixed length, and empty
// data passes for them.
bool hasValidSize(const RegistryValue& value) {
    if (value.type == RegistryType::Dword)
        return value.data.size() == 4;
    if (value.type == RegistryType::Qword)
        return value.data.size() == 8;
    return true;
}

// Path components of a key, or false for a path that cannot name a key.
bool componentsOf(const std::string& path, std::vector<std::string>& components) {
    return hive::splitKeyPath(path, components);
}

// The root has an empty path and gets no separator in front. With parent "A" an empty relative
// path gives "A\", which splits back to "A" itself.
std::string childPath(const std::string& parent, const std::string& relative) {
    return parent.empty() ? relative : parent + "\\" + relative;
}

// Loads the hive and hands the key at path to read; NotFound when it is missing.
template <class Read>
RegistryStatus readKey(Hive hive, const std::string& path, Read&& read) {
    std::vector<std::string> components;
    // The result can be ignored: callers pass the path of an open handle, which open or create has
    // already split and joined again.
    componentsOf(path, components);
    hive::Key root;
    RegistryStatus status = hive::load(hive, root);
    if (status != RegistryStatus::Ok)
        return status;
    const hive::Key* key = root.find(components);
    if (!key)
        return RegistryStatus::NotFound;
    return read(*key);
}

// Read-modify-write of the key at path; NotFound when it is missing.
template <class Change>
RegistryStatus changeKey(Hive hive, const std::string& path, Change&& change) {
    std::vector<std::string> components;
    componentsOf(path, components);
    // The lookup sits inside the callback so that it sees the tree being changed; a key found in
    // an earlier load could be gone by now.
    return hive::update(hive, [&](hive::Key& root) {
        hive::Key* key = root.find(components);
        return key ? change(*key) : RegistryStatus::NotFound;
    });
}

RegistryStatus storeValue(const RegistryKey& handle, const std::string& name, const RegistryValue& value,
                          bool replace) {
    if (!handle.isOpen())
        return RegistryStatus::InvalidParameter;
    if (!hasValidSize(value))
        return RegistryStatus::InvalidData;
    return changeKey(handle.hive(), handle.path(), [&](hive::Key& key) {
        // Testing for the name in the same update as the write keeps another writer from adding it
        // in between.
        if (!replace && key.findValue(name))
            return RegistryStatus::AlreadyExists;
        key.setValue(name, value);
        return RegistryStatus::Ok;
    });
}

} // namespace

RegistryValue RegistryValue::dword(std::uint32_t value) { return {RegistryType::Dword, littleEndian(value, 4)}; }
RegistryValue RegistryValue::qword(std::uint64_t value) { return {RegistryType::Qword, littleEndian(value, 8)}; }
RegistryValue RegistryValue::string(const std::string& text) {
    return {RegistryType::String, Bytes(text.begin(), text.end())};
}
RegistryValue RegistryValue::expandString(const std::string& text) {
    return {RegistryType::ExpandString, Bytes(text.begin(), text.end())};
}
RegistryValue RegistryValue::binary(Bytes bytes) { return {RegistryType::Binary, std::move(bytes)}; }

// The type is not looked at: a Dword of 65 comes out as the byte 0x41 followed by three zero
// bytes, not as "65".
std::string RegistryValue::text() const { return std::string(data.begin(), data.end()); }

RegistryStatus RegistryKey::open(Hive hive, const std::string& path, RegistryKey& key) {
    std::vector<std::string> components;
    if (!componentsOf(path, components))
        return RegistryStatus::InvalidParameter;
    hive::Key root;
    RegistryStatus status = hive::load(hive, root);
    if (status != RegistryStatus::Ok)
        return status;
    if (!root.find(components))
        return RegistryStatus::NotFound;
    // Assigned on success alone, so a failed open leaves the caller's handle as it was.
    key = RegistryKey(hive, hive::joinKeyPath(components));
    return RegistryStatus::Ok;
}

RegistryStatus RegistryKey::create(Hive hive, const std::string& path, RegistryKey& key) {
    std::vector<std::string> components;
    if (!componentsOf(path, components))
        return RegistryStatus::InvalidParameter;
    // An existing key needs no write (and no lock).
    RegistryStatus status = open(hive, path, key);
    // Ok means the key was there and is now open; other failures, such as a corrupt hive, end here
    // too. NotFound alone goes on to the write.
    if (status != RegistryStatus::NotFound)
        return status;
    status = hive::update(hive, [&](hive::Key& root) {
        root.ensure(components);
        return RegistryStatus::Ok;
    });
    if (status == RegistryStatus::Ok)
        key = RegistryKey(hive, hive::joinKeyPath(components));
    return status;
}

RegistryStatus RegistryKey::openSubkey(const std::string& relativePath, RegistryKey& key) const {
    if (!open_)
        return RegistryStatus::InvalidParameter;
    return open(hive_, childPath(path_, relativePath), key);
}

RegistryStatus RegistryKey::createSubkey(const std::string& relativePath, RegistryKey& key) const {
    if (!open_)
        return RegistryStatus::InvalidParameter;
    // Like a key handle on Windows, a deleted key cannot grow subkeys.
    RegistryKey self;
    // create fills in missing parents, so without this check it would bring the deleted key back
    // as a parent of the new one.
    RegistryStatus status = open(hive_, path_, self);
    if (status != RegistryStatus::Ok)
        return status;
    return create(hive_, childPath(path_, relativePath), key);
}

RegistryStatus RegistryKey::getValue(const std::string& name, RegistryValue& value) const {
    if (!open_)
        return RegistryStatus::InvalidParameter;
    return readKey(hive_, path_, [&](const hive::Key& key) {
        const RegistryValue* found = key.findValue(name);
        if (!found)
            return RegistryStatus::NotFound;
        // found points into a tree that readKey destroys on return, so the value is copied out
        // here.
        value = *found;
        return RegistryStatus::Ok;
    });
}

RegistryStatus RegistryKey::setValue(const std::string& name, const RegistryValue& value) const {
    return storeValue(*this, name, value, true);
}

RegistryStatus RegistryKey::setValueIfAbsent(const std::string& name, const RegistryValue& value) const {
    return storeValue(*this, name, value, false);
}

RegistryStatus RegistryKey::deleteValue(const std::string& name) const {
    if (!open_)
        return RegistryStatus::InvalidParameter;
    return changeKey(hive_, path_, [&](hive::Key& key) {
        return key.eraseValue(name) ? RegistryStatus::Ok : RegistryStatus::NotFound;
    });
}

RegistryStatus RegistryKey::listValues(RegistryValueList& values) const {
    if (!open_)
        return RegistryStatus::InvalidParameter;
    return readKey(hive_, path_, [&](const hive::Key& key) {
        values = key.values();
        return RegistryStatus::Ok;
    });
}

RegistryStatus RegistryKey::listSubkeys(std::vector<std::string>& names) const {
    if (!open_)
        return RegistryStatus::InvalidParameter;
    return readKey(hive_, path_, [&](const hive::Key& key) {
        // Cleared inside the callback, so a failed read leaves the caller's list untouched.
        names.clear();
        for (const hive::Key& subkey : key.subkeys())
            names.push_back(subkey.name());
        return RegistryStatus::Ok;
    });
}

RegistryStatus RegistryKey::deleteSubkeyTree(const std::string& relativePath) const {
    if (!open_)
        return RegistryStatus::InvalidParameter;
    std::vector<std::string> components;
    if (!componentsOf(childPath(path_, relativePath), components))
        return RegistryStatus::InvalidParameter;
    std::vector<std::string> own;
    componentsOf(path_, own);
    // The full path must be longer than the handle's own. For a handle on "A\B", "C" gives three
    // components against two and passes; an empty relative path gives two and is refused, which
    // keeps the handle's own key from being deleted.
    if (components.size() <= own.size())
        return RegistryStatus::InvalidParameter; // no subkey named
    // A key is erased from its parent, so the last component is split off: "A\B\C" looks up "A\B"
    // and erases "C". For a top-level key the remaining list is empty and the parent is the root.
    std::string last = components.back();
    components.pop_back();
    return hive::update(hive_, [&](hive::Key& root) {
        hive::Key* parent = root.find(components);
        return parent && parent->eraseSubkey(last) ? RegistryStatus::Ok : RegistryStatus::NotFound;
    });
}

RegistryStatus RegistryKey::copyTreeTo(const RegistryKey& destination) const {
    if (!open_ || !destination.open_)
        return RegistryStatus::InvalidParameter;
    std::vector<std::string> from;
    std::vector<std::string> to;
    componentsOf(path_, from);
    componentsOf(destination.path_, to);

    // A snapshot of the source, so that a destination inside the source tree
    // does not copy into itself.
    hive::Key snapshot;
    // Captures the snapshot by reference, so both branches below must fill it before this runs.
    auto mergeSnapshot = [&](hive::Key& root) {
        hive::Key* target = root.find(to);
        if (!target)
            return RegistryStatus::NotFound;
        target->mergeFrom(snapshot);
        return RegistryStatus::Ok;
    };
    // Within one hive the source is read and the target merged in the same update, so both work on
    // the same state of the tree.
    if (hive_ == destination.hive_) {
        return hive::update(hive_, [&](hive::Key& root) {
            const hive::Key* source = root.find(from);
            if (!source)
                return RegistryStatus::NotFound;
            snapshot = *source;
            return mergeSnapshot(root);
        });
    }
    // The hives are separate files, so this takes a read followed by an update; changes made to
    // the source after the read are not copied. A missing source returns before the destination is
    // touched.
    const RegistryStatus read = readKey(hive_, path_, [&](const hive::Key& source) {
        snapshot = source;
        return RegistryStatus::Ok;
    });
    if (read != RegistryStatus::Ok)
        return read;
    return hive::update(destination.hive_, mergeSnapshot);
}

} // namespace zarv::platform
