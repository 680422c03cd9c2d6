#pragma once

#include <Poco/UUID.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarv {

// Tolerant UUID parse, never throws: the text needs at least 36 characters
// with '-' at positions 8, 13, 18 and 23, otherwise the result is the null
// UUID. Hex digits may be either case, any other character in a digit place
// counts as 0, and characters after the 36th are ignored.
Poco::UUID parseUUID(const std::string& text);

// Text of a new random (version 4) UUID, 36 lower-case characters.
std::string createRandomUuidString();

// The 16 bytes of a new random id with the version 4 and variant bits set,
// and their text as createRandomUuidString gives it.
using RandomUuidBytes = std::array<unsigned char, 16>;
RandomUuidBytes randomUuidBytes();
std::string uuidText(const RandomUuidBytes& bytes);

// A GUID's text in its usual form (36 characters, dashes at 8, 13, 18 and 23,
// hex digits all lower or all upper case) as its 16 bytes and its case, so
// that the exact text can be made again; any other text has no packed form.
enum class GuidTextCase : std::uint8_t { Lower, Upper };
struct PackedGuidText {
    std::array<unsigned char, 16> bytes;
    GuidTextCase textCase;
};
std::optional<PackedGuidText> packGuidText(std::string_view text);
// Appends the text packGuidText was given for these bytes and case.
void appendGuidText(const unsigned char* bytes, GuidTextCase textCase, std::string& out);

// New ids handed out in ascending order: a block of `size` ids counted up
// from one random id drawn when the first is asked for, so rows keyed by them
// sit next to each other in an index, a catalog of millions of rows too (ids
// drawn apart, even sorted, would land on as many pages of the index as there
// are ids). Blocks are as far apart as random ids: two blocks' ids can meet
// only where 90 random bits of their first ids are the same. The text order
// is the byte order. A block used up is followed by a new one, ascending on
// its own.
class AscendingUuidBlock {
public:
    explicit AscendingUuidBlock(std::size_t size);
    std::string next();
    // Every id of the drawn block is handed out.
    bool usedUp() const;
    // Drops what is left; the next id starts a new block.
    void restart();

private:
    std::size_t size_;
    RandomUuidBytes base_{};
    bool drawn_ = false;
    std::size_t next_ = 0;
};

// Common shape of the three UUID-valued ids. Each id type is its own type, so
// a machine id never compares with or converts into a user id.
template <class Derived>
class UuidIdentifier {
public:
    UuidIdentifier() = default;
    explicit UuidIdentifier(const std::string& text) : uuid_(parseUUID(text)) {}
    explicit UuidIdentifier(const char* text) : uuid_(parseUUID(text ? text : "")) {}
    explicit UuidIdentifier(const Poco::UUID& uuid) : uuid_(uuid) {}

    const Poco::UUID& uuid() const { return uuid_; }
    bool isNull() const { return uuid_.isNull(); }
    // The 36-character lower-case text; the null id gives the all-zero text.
    std::string toString() const { return uuid_.toString(); }

    friend bool operator==(const Derived& a, const Derived& b) { return a.uuid() == b.uuid(); }
    friend bool operator!=(const Derived& a, const Derived& b) { return a.uuid() != b.uuid(); }
    // Field order of the text form, unsigned: the order of the lower-case texts.
    friend bool operator<(const Derived& a, const Derived& b) { return a.uuid() < b.uuid(); }

private:
    Poco::UUID uuid_;
};

class MachineID : public UuidIdentifier<MachineID> {
public:
    using UuidIdentifier::UuidIdentifier;
    // Ring position: 40 lower-case hex characters of the SHA-1 of the text form.
    std::string sha1Text() const;
};

class UserID : public UuidIdentifier<UserID> {
public:
    using UuidIdentifier::UuidIdentifier;
    std::string sha1Text() const;
};

class VaultRingID : public UuidIdentifier<VaultRingID> {
public:
    using UuidIdentifier::UuidIdentifier;
};

UserID newUserID();

// "00000001-0001-0001-0001-000000000001": owner of a pool's e-mail mapping
// chunks and id of its metadata storage node.
const UserID& wellKnownID();

// One local user's membership of one pool on one machine.
class VRIdentifier {
public:
    VRIdentifier() = default;
    VRIdentifier(const VaultRingID& vaultringID, const UserID& userID, const MachineID& machineID);
    VRIdentifier(const VRIdentifier&) = default;
    VRIdentifier& operator=(const VRIdentifier&) = default;
    virtual ~VRIdentifier();

    // True when none of the three ids is null.
    bool isValid() const;
    // True when the machine id is this machine's (loaded without creating it;
    // a failure to load it is thrown to the caller).
    bool isLocalID() const;
    bool operator==(const VRIdentifier& other) const;
    bool operator!=(const VRIdentifier& other) const { return !(*this == other); }
    // By pool id, then user id, then machine id.
    bool operator<(const VRIdentifier& other) const;
    // The identity's name: hex SHA-1 of the machine, user and pool id texts, in
    // that order; empty when any id is null. Names the identity's backup
    // database and its key, so it must never change.
    std::string toString() const;

    VaultRingID vaultringID;
    UserID userID;
    MachineID machineID;
};

// A ring position or stored chunk name: 40 hex characters (the hex of a SHA-1
// digest). Empty when not valid.
class DHTID {
public:
    static constexpr std::size_t kTextLength = 40;

    DHTID() = default;
    explicit DHTID(const std::string& text);
    explicit DHTID(const char* text);
    // The hex of the bytes; 20 bytes give a valid id.
    explicit DHTID(const std::vector<unsigned char>& bytes);

    const std::string& str() const { return text_; }
    bool isValid() const { return text_.size() == kTextLength; }
    // The bytes the hex text stands for; false when it does not decode.
    bool toBytes(std::vector<unsigned char>& bytes) const;

    bool operator==(const DHTID& other) const { return text_ == other.text_; }
    bool operator!=(const DHTID& other) const { return text_ != other.text_; }
    bool operator<(const DHTID& other) const { return text_ < other.text_; }

    // Accepts exactly 40 hex digits; anything else is logged, answers false and
    // keeps the previous text.
    bool _fromString(const std::string& text);

private:
    std::string text_;
};

DHTID makeDHTID(const MachineID& machineID);
DHTID makeDHTID(const UserID& userID);
DHTID makeDHTID(const std::string& text);
DHTID makeDHTID(const std::vector<unsigned char>& bytes);

// Kind of a stored chunk, stored as an integer column. 1 and 5 are no valid kind.
enum ChunkType : std::int32_t {
    ChunkTypeData = 0,
    ChunkTypeBackupDatabase = 2,
    ChunkTypeMainUserProfile = 3,
    ChunkTypeEmailMapping = 4,
    ChunkTypeUnknown = 5,
};

// Values above 5, taken unsigned (so negative ones too), become 5.
ChunkType clampChunkType(std::int32_t value);
// "Data", "Backup Database", "Main User Profile", "Email addressing mapping",
// "Unknown" for every other value.
std::string chunkTypeName(ChunkType type);
std::string chunkTypeName(std::int32_t value);
// Decimal text, clamped; a text that is not a number throws boost::bad_lexical_cast.
ChunkType chunkTypeFromString(const std::string& text);

// Millisecond stopwatch on the 32-bit tick count; differences are taken
// modulo 2^32, so a wrap of the count between start and reading is harmless.
class AbsTime {
public:
    AbsTime();
    AbsTime(const AbsTime&) = default;
    AbsTime& operator=(const AbsTime&) = default;
    AbsTime(AbsTime&&) noexcept;
    AbsTime& operator=(AbsTime&&) noexcept;
    virtual ~AbsTime();

    // Starts again from now.
    void restart();
    // Records the stop tick and returns the elapsed milliseconds.
    std::uint32_t stop();
    // Running: now - start; stopped: stop - start; 0 when it holds no state
    // (a moved-from stopwatch).
    std::uint32_t elapsed() const;

private:
    struct State {
        std::uint32_t startTick = 0;
        std::uint32_t stopTick = 0;
        bool running = false;
    };
    std::optional<State> state_;
};

} // namespace zarv
