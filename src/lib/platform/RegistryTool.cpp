/*
 * Runs one zvrreg command and turns its outcome into an exit code. Command::run picks the
 * operation by verb and argument count, after the hive name and, for set, the value have been
 * parsed. Malformed input is thrown as a UsageError and caught in runRegistryTool, while results
 * from the registry pass through report. Results go to out and diagnostics to err, so output can
 * be piped without messages mixed in.
 */
#include "platform/RegistryTool.h"

#include "platform/Hex.h"
#include "platform/HiveTree.h"
#include "platform/Registry.h"

#include <charconv>
#include <limits>
#include <ostream>

namespace zarv::platform {

namespace {

constexpr int kDone = 0;
constexpr int kAbsent = 1;
constexpr int kUsage = 2;
constexpr int kRefused = 3;

const char* const kUsageText =
    "usage: zvrreg set user|machine <key path> <value name> dword|qword|string|expand|binary <data>\n"
    "       zvrreg get user|machine <key path> <value name>\n"
    "       zvrreg delete user|machine <key path> [<value name>]\n"
    "       zvrreg list user|machine <key path>\n";

// Thrown from the parsing helpers and from Command, so that they can return plain values;
// runRegistryTool turns it into the message, the usage text and exit code 2.
struct UsageError {
    std::string message;
};

// The match is exact and case-sensitive: "User" is a usage error.
Hive hiveNamed(const std::string& text) {
    if (text == "user")
        return Hive::User;
    if (text == "machine")
        return Hive::Machine;
    throw UsageError{"unknown hive \"" + text + "\" (user or machine)"};
}

// Reads the whole text as an unsigned number. "0x1F" skips two characters and is read in base 16,
// giving 31. A bare "0x" is too short to count as hex, so it is read as decimal, stops at the "x"
// and is refused. Signs and spaces are refused as well, because from_chars does not accept them
// here.
std::uint64_t parseNumber(const std::string& text, std::uint64_t maximum) {
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    std::uint64_t number = 0;
    auto result = std::from_chars(first, last, number, hex ? 16 : 10);
    // The error code catches text without digits and numbers beyond 64 bits, the end pointer
    // catches trailing characters as in "12ab", and the maximum catches what is too large for the
    // type: 4294967296 fits 64 bits but is refused for a dword.
    if (text.empty() || result.ec != std::errc() || result.ptr != last || number > maximum)
        throw UsageError{"not a number in range: \"" + text + "\""};
    return number;
}

Bytes parseHexBytes(const std::string& text) {
    Bytes bytes;
    if (!hex::decode(text, bytes))
        throw UsageError{"not hex data (an even number of hex digits): \"" + text + "\""};
    return bytes;
}

RegistryValue parseValue(const std::string& type, const std::string& data) {
    // The cast loses nothing, since parseNumber has already refused anything above 32 bits.
    if (type == "dword")
        return RegistryValue::dword(static_cast<std::uint32_t>(parseNumber(data, 0xffffffffu)));
    if (type == "qword")
        return RegistryValue::qword(parseNumber(data, std::numeric_limits<std::uint64_t>::max()));
    if (type == "string")
        return RegistryValue::string(data);
    if (type == "expand")
        return RegistryValue::expandString(data);
    if (type == "binary")
        return RegistryValue::binary(parseHexBytes(data));
    throw UsageError{"unknown value type \"" + type + "\""};
}

// Joins little-endian bytes back into a number: 2C 01 00 00 gives 0x2C + (0x01 << 8) = 44 + 256 =
// 300. Each byte is widened before the shift, because shifting a plain int would overflow for the
// upper bytes. The data may hold at most 8 bytes, as a longer shift is undefined.
std::uint64_t numberOf(const RegistryValue& value) {
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < value.data.size(); ++i)
        number |= static_cast<std::uint64_t>(value.data[i]) << (8 * i);
    return number;
}

// Gives the same words that parseValue accepts, so a type shown by list can be passed to set. Keep
// the two in step when a type is added.
const char* typeName(RegistryType type) {
    switch (type) {
    case RegistryType::Dword: return "dword";
    case RegistryType::Qword: return "qword";
    case RegistryType::String: return "string";
    case RegistryType::ExpandString: return "expand";
    case RegistryType::Binary: return "binary";
    }
    return "binary";
}

// Numbers in decimal, texts as they are, binary data in hex.
std::string display(const RegistryValue& value) {
    switch (value.type) {
    case RegistryType::Dword:
    case RegistryType::Qword: return std::to_string(numberOf(value));
    case RegistryType::String:
    case RegistryType::ExpandString: return value.text();
    case RegistryType::Binary: break;
    }
    return hex::encode(value.data);
}

// One line per value: texts quoted as in the hive file.
std::string listed(const RegistryValue& value) {
    bool isText = value.type == RegistryType::String || value.type == RegistryType::ExpandString;
    return isText ? hive::quoteText(value.text()) : display(value);
}

class Command {
public:
    // Keeps references to both streams, which must outlive the object.
    Command(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    int run(const std::vector<std::string>& args) {
        // The shortest commands have three arguments, so args[0] to args[2] can be read below
        // without further checks.
        if (args.size() < 3)
            throw UsageError{"missing arguments"};
        const std::string& verb = args[0];
        Hive hive = hiveNamed(args[1]);
        const std::string& path = args[2];
        // The value is parsed before set is entered, so a bad number or type ends the command
        // before the key is created.
        if (verb == "set" && args.size() == 6)
            return set(hive, path, args[3], parseValue(args[4], args[5]));
        if (verb == "get" && args.size() == 4)
            return get(hive, path, args[3]);
        if (verb == "delete" && args.size() == 4)
            return deleteValue(hive, path, args[3]);
        if (verb == "delete" && args.size() == 3)
            return deleteKey(hive, path);
        if (verb == "list" && args.size() == 3)
            return list(hive, path);
        throw UsageError{"unknown command or wrong number of arguments"};
    }

private:
    int set(Hive hive, const std::string& path, const std::string& name, const RegistryValue& value) {
        RegistryKey key;
        // Creating the key and writing the value are two separate updates: if the second one
        // fails, a newly created key stays behind without the value.
        RegistryStatus status = RegistryKey::create(hive, path, key);
        if (status == RegistryStatus::Ok)
            status = key.setValue(name, value);
        return report(status, path);
    }

    int get(Hive hive, const std::string& path, const std::string& name) {
        RegistryKey key;
        RegistryValue value;
        RegistryStatus status = RegistryKey::open(hive, path, key);
        if (status == RegistryStatus::Ok)
            status = key.getValue(name, value);
        // Nothing is written to out unless the value was read; a missing key and a missing value
        // both end in exit code 1.
        if (status == RegistryStatus::Ok)
            out_ << display(value) << '\n';
        return report(status, path);
    }

    int deleteValue(Hive hive, const std::string& path, const std::string& name) {
        RegistryKey key;
        RegistryStatus status = RegistryKey::open(hive, path, key);
        if (status == RegistryStatus::Ok)
            status = key.deleteValue(name);
        return report(status, path);
    }

    int deleteKey(Hive hive, const std::string& path) {
        RegistryKey root;
        RegistryKey key;
        RegistryStatus status = RegistryKey::open(hive, path, key);
        // The test uses the normalised path, so a path made up of separators alone is recognised
        // as the root just like an empty one.
        if (status == RegistryStatus::Ok && key.path().empty())
            throw UsageError{"refusing to delete the whole hive"};
        // deleteSubkeyTree removes keys below its handle and never the handle's own key, so the
        // deletion starts from the root with the full path as the relative one.
        if (status == RegistryStatus::Ok)
            status = RegistryKey::open(hive, "", root);
        if (status == RegistryStatus::Ok)
            status = root.deleteSubkeyTree(key.path());
        return report(status, path);
    }

    int list(Hive hive, const std::string& path) {
        RegistryKey key;
        std::vector<std::string> subkeys;
        RegistryValueList values;
        RegistryStatus status = RegistryKey::open(hive, path, key);
        if (status == RegistryStatus::Ok)
            status = key.listSubkeys(subkeys);
        if (status == RegistryStatus::Ok)
            status = key.listValues(values);
        // Both lists are fetched before the first line is printed, so a failure leaves no partial
        // listing on out. They come from two separate loads and may differ in age if another
        // process writes in between.
        if (status != RegistryStatus::Ok)
            return report(status, path);
        for (const std::string& name : subkeys)
            out_ << "key\t" << hive::quoteText(name) << '\n';
        for (const auto& [name, value] : values)
            out_ << "value\t" << hive::quoteText(name) << '\t' << typeName(value.type) << '\t' << listed(value) << '\n';
        return kDone;
    }

    // Absence is reported by the exit code alone, without a message, so a script can test for a
    // key or value quietly. The remaining failures print a line and share exit code 3; those
    // without a case of their own show their number, such as 1016 for IoFailed.
    int report(RegistryStatus status, const std::string& path) {
        switch (status) {
        case RegistryStatus::Ok: return kDone;
        case RegistryStatus::NotFound: return kAbsent;
        case RegistryStatus::AccessDenied: err_ << "zvrreg: access denied\n"; break;
        case RegistryStatus::CorruptHive: err_ << "zvrreg: the hive file is corrupt\n"; break;
        case RegistryStatus::InvalidParameter: err_ << "zvrreg: invalid key path \"" << path << "\"\n"; break;
        default: err_ << "zvrreg: registry error " << static_cast<long>(status) << '\n'; break;
        }
        return kRefused;
    }

    std::ostream& out_;
    std::ostream& err_;
};

} // namespace

int runRegistryTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    try {
        return Command(out, err).run(arguments);
    } catch (const UsageError& error) {
        err << "zvrreg: " << error.message << '\n' << kUsageText;
        return kUsage;
    }
}

} // namespace zarv::platform
