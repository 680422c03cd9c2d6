/*
 * Turns hive text into a tree of keys and back, and edits that tree in memory. Parsing goes line
 * by line: a section line selects the current key, a value line is appended to it, and one final
 * pass folds repeated names. Serializing walks the tree depth first and writes the same syntax.
 * Subkeys stay sorted by folded name and are found by binary search, while values keep their
 * insertion order and are searched one by one. Lookups, sorting and the final pass share one
 * ASCII-only folding, so they agree on which names are equal.
 */
#include "platform/HiveTree.h"

#include "platform/Hex.h"

#include <algorithm>
#include <unordered_map>

namespace zarv::platform::hive {

namespace {

// The first line must equal this exactly, so changing it makes existing hive files unparsable.
const char* const kMagicLine = "HARLIX-HIVE 1";

const char* typeTag(RegistryType type) {
    switch (type) {
    case RegistryType::String: return "sz";
    case RegistryType::ExpandString: return "expand";
    case RegistryType::Binary: return "binary";
    case RegistryType::Dword: return "dword";
    case RegistryType::Qword: return "qword";
    }
    // Reached only by a value outside the enumerators.
    return "binary";
}

// Compares against typeTag's own spellings, so they exist once. A type left out of kTypes could be
// written but not read back.
bool typeFromTag(const std::string& tag, RegistryType& type) {
    static const RegistryType kTypes[] = {RegistryType::String, RegistryType::ExpandString, RegistryType::Binary,
                                          RegistryType::Dword, RegistryType::Qword};
    for (RegistryType candidate : kTypes) {
        if (tag == typeTag(candidate)) {
            type = candidate;
            return true;
        }
    }
    return false;
}

// Numbers are written most significant digit first; the data keeps them little-endian.
void appendNumber(std::string& out, const Bytes& littleEndian) {
    // A Dword of 1 is held as the bytes 01 00 00 00 and written as 00000001.
    out += hex::encode(Bytes(littleEndian.rbegin(), littleEndian.rend()));
}

bool parseNumber(const std::string& text, std::size_t size, Bytes& littleEndian) {
    Bytes bigEndian;
    // The width is fixed: a Dword takes exactly 8 digits, so a bare "1" is refused.
    if (text.size() != 2 * size || !hex::decode(text, bigEndian))
        return false;
    littleEndian.assign(bigEndian.rbegin(), bigEndian.rend());
    return true;
}

// Reads a quoted text starting at pos (on the opening quote); pos ends after the closing quote.
bool parseQuoted(const std::string& line, std::size_t& pos, std::string& text) {
    // text changes only on success, but pos may have moved when the answer is false.
    if (pos >= line.size() || line[pos] != '"')
        return false;
    std::string result;
    for (++pos; pos < line.size(); ++pos) {
        char c = line[pos];
        if (c == '"') {
            ++pos;
            text.swap(result);
            return true;
        }
        if (c != '\\') {
            result += c;
            continue;
        }
        // A backslash that ends the line escapes nothing, so the text is malformed.
        if (++pos >= line.size())
            return false;
        switch (line[pos]) {
        case '"': result += '"'; break;
        case '\\': result += '\\'; break;
        case 'n': result += '\n'; break;
        case 'r': result += '\r'; break;
        case 't': result += '\t'; break;
        case 'x': {
            if (pos + 2 >= line.size())
                return false;
            int high = hex::digitValue(line[pos + 1]);
            int low = hex::digitValue(line[pos + 2]);
            if (high < 0 || low < 0)
                return false;
            result += static_cast<char>(high << 4 | low);
            // Leaves pos on the second digit; the loop's own step then moves past it.
            pos += 2;
            break;
        }
        default: return false;
        }
    }
    return false;
}

bool parseValueLine(const std::string& line, std::string& name, RegistryValue& value) {
    std::size_t pos = 0;
    // The quoted name is consumed first, so it may itself contain '=' or ':'. An empty name is
    // accepted.
    if (!parseQuoted(line, pos, name) || pos >= line.size() || line[pos] != '=')
        return false;
    // Steps over the '=' and takes the first colon after it as the end of the tag; later colons
    // belong to the data.
    std::size_t colon = line.find(':', ++pos);
    if (colon == std::string::npos || !typeFromTag(line.substr(pos, colon - pos), value.type))
        return false;
    std::string data = line.substr(colon + 1);
    switch (value.type) {
    case RegistryType::Dword: return parseNumber(data, 4, value.data);
    case RegistryType::Qword: return parseNumber(data, 8, value.data);
    case RegistryType::Binary: return hex::decode(data, value.data);
    case RegistryType::String:
    case RegistryType::ExpandString: {
        std::size_t start = 0;
        std::string text;
        // The closing quote must be the last character, so anything trailing it makes the line
        // invalid.
        if (!parseQuoted(data, start, text) || start != data.size())
            return false;
        value.data.assign(text.begin(), text.end());
        return true;
    }
    }
    return false;
}

// path is one buffer shared by the whole recursion: each level pushes its subkey's name and pops
// it again, so it names the current key on entry and is unchanged on return.
void serializeKey(std::string& out, const Key& key, std::vector<std::string>& path) {
    // The root has no section line, so its values must come before the first section, where
    // parseHive assigns them to the root. A key without values still gets its line and so survives
    // a round trip.
    if (!path.empty())
        out += "[" + joinKeyPath(path) + "]\n";
    for (const auto& [name, value] : key.values()) {
        out += quoteText(name);
        out += '=';
        out += typeTag(value.type);
        out += ':';
        if (value.type == RegistryType::String || value.type == RegistryType::ExpandString)
            out += quoteText(value.text());
        else if (value.type == RegistryType::Binary)
            out += hex::encode(value.data);
        else
            appendNumber(out, value.data);
        out += '\n';
    }
    for (const Key& subkey : key.subkeys()) {
        path.push_back(subkey.name());
        serializeKey(out, subkey, path);
        path.pop_back();
    }
}

} // namespace

std::string quoteText(const std::string& text) {
    std::string out;
    out += '"';
    // Unsigned, because a signed char would make bytes from 0x80 up negative and so escape them as
    // control characters; as it is, UTF-8 text passes through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Escaping line breaks and other control characters keeps a value on one line, which
            // parseHive relies on. The byte 0x1b becomes \x1b.
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += hex::encode(&c, 1);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

namespace {

// Independent of the locale; bytes of non-ASCII letters stay as they are, so those letters differ
// by case.
char foldedChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Orders names as their folded forms would order, without building them.
int compareFolded(const std::string& a, const std::string& b) {
    // When the shared length matches, the shorter name comes first: "AB" sorts before "abc".
    std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        unsigned char x = static_cast<unsigned char>(foldedChar(a[i]));
        unsigned char y = static_cast<unsigned char>(foldedChar(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

} // namespace

std::string foldCase(const std::string& name) {
    std::string folded = name;
    for (char& c : folded)
        c = foldedChar(c);
    return folded;
}

bool sameName(const std::string& a, const std::string& b) {
    // Folding never changes the length, so names of different sizes are told apart without
    // comparing letters.
    return a.size() == b.size() && compareFolded(a, b) == 0;
}

const RegistryValue* Key::findValue(const std::string& name) const {
    for (const auto& entry : values_) {
        if (sameName(entry.first, name))
            return &entry.second;
    }
    return nullptr;
}

void Key::setValue(const std::string& name, const RegistryValue& value) {
    for (auto& entry : values_) {
        if (sameName(entry.first, name)) {
            entry.second = value;
            return;
        }
    }
    values_.emplace_back(name, value);
}

bool Key::eraseValue(const std::string& name) {
    auto found = std::find_if(values_.begin(), values_.end(),
                              [&](const auto& entry) { return sameName(entry.first, name); });
    if (found == values_.end())
        return false;
    values_.erase(found);
    return true;
}

// Gives the first subkey not ordered before name, which may be the end or a different key, so
// callers still check sameName. The search needs subkeys_ sorted by compareFolded.
std::vector<Key>::iterator Key::lowerBound(const std::string& name) {
    return std::lower_bound(subkeys_.begin(), subkeys_.end(), name,
                            [](const Key& key, const std::string& n) { return compareFolded(key.name(), n) < 0; });
}

Key* Key::findSubkey(const std::string& name) {
    auto it = lowerBound(name);
    return it != subkeys_.end() && sameName(it->name(), name) ? &*it : nullptr;
}

const Key* Key::findSubkey(const std::string& name) const {
    // The cast lets both forms share one search, which modifies nothing.
    return const_cast<Key*>(this)->findSubkey(name);
}

Key& Key::ensureSubkey(const std::string& name) {
    auto it = lowerBound(name);
    if (it != subkeys_.end() && sameName(it->name(), name))
        return *it;
    // Inserting at the lower bound keeps the order the binary search needs. It can move sibling
    // keys, so pointers and references to this key's subkeys taken earlier must not be used
    // afterwards.
    return *subkeys_.insert(it, Key(name));
}

bool Key::eraseSubkey(const std::string& name) {
    auto it = lowerBound(name);
    if (it == subkeys_.end() || !sameName(it->name(), name))
        return false;
    subkeys_.erase(it);
    return true;
}

// An empty path answers this key itself.
Key* Key::find(const std::vector<std::string>& path) {
    Key* key = this;
    for (const std::string& component : path) {
        key = key->findSubkey(component);
        if (!key)
            return nullptr;
    }
    return key;
}

const Key* Key::find(const std::vector<std::string>& path) const {
    return const_cast<Key*>(this)->find(path);
}

// Creates whatever is missing along the path; components that exist keep their stored spelling. An
// empty path answers this key.
Key& Key::ensure(const std::vector<std::string>& path) {
    Key* key = this;
    for (const std::string& component : path)
        key = &key->ensureSubkey(component);
    return *key;
}

// Makes no check for duplicates. Until collapseRepeatedValues runs, findValue would answer the
// first of several equal names, not the last.
void Key::appendParsedValue(std::string name, RegistryValue value) {
    values_.emplace_back(std::move(name), std::move(value));
}

// A name keeps its first position and spelling but takes its last value: a=1, B=2, A=3 becomes
// a=3, B=2.
void Key::collapseRepeatedValues() {
    std::unordered_map<std::string, std::size_t> firstIndex;
    RegistryValueList kept;
    kept.reserve(values_.size());
    for (auto& entry : values_) {
        // kept.size() is the index the entry will get if the name is new; for a known name,
        // emplace leaves the stored index alone.
        auto [it, inserted] = firstIndex.emplace(foldCase(entry.first), kept.size());
        if (inserted)
            kept.push_back(std::move(entry));
        else
            kept[it->second].second = std::move(entry.second); // the last one written wins
    }
    values_.swap(kept);
    for (Key& subkey : subkeys_)
        subkey.collapseRepeatedValues();
}

// Values and subkeys found only here stay. For a shared name the source's value wins, under the
// spelling stored here. The inserts could move a source that sits directly below this key while it
// is being read.
void Key::mergeFrom(const Key& source) {
    for (const auto& [name, value] : source.values())
        setValue(name, value);
    for (const Key& subkey : source.subkeys())
        ensureSubkey(subkey.name()).mergeFrom(subkey);
}

bool splitKeyPath(const std::string& path, std::vector<std::string>& components) {
    std::vector<std::string> result;
    std::size_t start = 0;
    // The bound includes path.size(), so an empty path takes one pass and yields no components,
    // which means the root. "\A\\B\" yields A and B.
    while (start <= path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string::npos)
            end = path.size();
        std::string component = path.substr(start, end - start);
        for (unsigned char c : component) {
            // Section lines are written without escapes, so a line break inside a name would split
            // the line.
            if (c < 0x20 || c == 0x7f)
                return false;
        }
        if (!component.empty())
            result.push_back(std::move(component));
        start = end + 1;
    }
    components.swap(result);
    return true;
}

// Reverses splitKeyPath for the components it produces. A component that contained a backslash
// would be split in two when read back.
std::string joinKeyPath(const std::vector<std::string>& components) {
    std::string path;
    for (const std::string& component : components) {
        if (!path.empty())
            path += '\\';
        path += component;
    }
    return path;
}

bool parseHive(const std::string& text, Key& root) {
    Key result;
    // Points into result, where a later ensure may move keys. It is replaced at each section line
    // before it is used again.
    Key* current = &result;
    bool sawMagic = false;
    std::size_t start = 0;
    // An empty text skips the loop and parses as an empty hive, without the magic line.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Accepts files with CRLF line ends.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!sawMagic) {
            // Must be the very first line; blank lines and comments are allowed only after it.
            if (line != kMagicLine)
                return false;
            sawMagic = true;
            continue;
        }
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            std::vector<std::string> path;
            // Only the last character closes the section, so a key named "a]" reads back from
            // "[a]]". A lone "[" fails here, before its length minus 2 could underflow. "[]"
            // selects the root.
            if (line.back() != ']' || !splitKeyPath(line.substr(1, line.size() - 2), path))
                return false;
            current = &result.ensure(path);
            continue;
        }
        std::string name;
        RegistryValue value;
        if (!parseValueLine(line, name, value))
            return false;
        current->appendParsedValue(std::move(name), std::move(value));
    }
    // Waits for the last line, because a later section may reopen a key and repeat its values.
    // root is replaced only after this, so a failed parse leaves it alone.
    result.collapseRepeatedValues();
    root = std::move(result);
    return true;
}

// Comments, blank lines and CRLF ends are not kept in the tree. A file that has them differs from
// this output, so update rewrites it even when the change altered nothing.
std::string serializeHive(const Key& root) {
    std::string out = std::string(kMagicLine) + "\n";
    std::vector<std::string> path;
    serializeKey(out, root, path);
    return out;
}

} // namespace zarv::platform::hive
