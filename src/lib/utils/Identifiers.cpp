/*
 * Converts ids between text, raw bytes and SHA-1 names, and makes new random ones; chunk kinds and
 * a tick stopwatch sit beside them. A new id starts as 16 random bytes and becomes text through
 * uuidText, either singly or counted up from one base in a block. Machine and user ids are hashed
 * from their text form, which gives the 40 hex characters that DHTID accepts. Id text of the wrong
 * shape gives a null, empty or absent id instead of an exception, while a chunk kind that is not a
 * number throws.
 */
#include "utils/Identifiers.h"

#include "platform/Hex.h"
#include "platform/TickCount.h"
#include "utils/CryptoUtils.h"
#include "utils/Logging.h"
#include "utils/MachineIdentity.h"

#include <Poco/SHA1Engine.h>
#include <Poco/RandomStream.h>
#include <Poco/UUID.h>

#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <array>
#include <memory>

#include <unistd.h>

namespace zarv {

namespace {

constexpr std::size_t kUuidTextLength = 36;
constexpr std::array<std::size_t, 4> kUuidDashPositions{8, 13, 18, 23};

bool isUuidDash(std::size_t at)
{
    return std::find(kUuidDashPositions.begin(), kUuidDashPositions.end(), at) != kUuidDashPositions.end();
}

bool isHexDigit(char c)
{
    return platform::hex::digitValue(c) >= 0;
}

std::string sha1TextOf(const std::string& text)
{
    std::string digest;
    sha1Hex(text, digest);
    return digest;
}

} // namespace

Poco::UUID parseUUID(const std::string& text)
{
    if (text.size() < kUuidTextLength)
        return Poco::UUID::null();
    for (std::size_t position : kUuidDashPositions) {
        if (text[position] != '-')
            return Poco::UUID::null();
    }

    std::array<char, 16> bytes{};
    // Counts the hex digits without the dashes, 0 to 31, so digit / 2 is the byte and an even
    // digit is its high half: "4f" gives 4 << 4 = 0x40, then 0x40 | 15 = 0x4f.
    std::size_t digit = 0;
    for (std::size_t i = 0; i < kUuidTextLength; ++i) {
        if (isUuidDash(i))
            continue;
        // A character that is not a hex digit counts as 0.
        const unsigned value = static_cast<unsigned>(std::max(platform::hex::digitValue(text[i]), 0));
        auto& byte = bytes[digit / 2];
        byte = static_cast<char>(digit % 2 == 0 ? value << 4 : (static_cast<unsigned char>(byte) | value));
        ++digit;
    }
    Poco::UUID uuid;
    uuid.copyFrom(bytes.data());
    return uuid;
}

// The library's generator makes a random stream (and opens the device) for
// every id; a scan makes one id per file, so each thread keeps its stream. A
// forked child starts its own: it must not repeat the parent's buffered bytes.
RandomUuidBytes randomUuidBytes()
{
    thread_local std::unique_ptr<Poco::RandomInputStream> randomBytes;
    thread_local pid_t streamOwner = 0;
    const pid_t process = ::getpid();
    // A fork copies the stream together with the recorded process id, so in the child the two ids
    // differ and a new stream replaces the copied one.
    if (!randomBytes || streamOwner != process) {
        randomBytes = std::make_unique<Poco::RandomInputStream>();
        streamOwner = process;
    }
    RandomUuidBytes bytes{};
    randomBytes->read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return bytes;
}

std::string uuidText(const RandomUuidBytes& bytes)
{
    Poco::UUID uuid;
    uuid.copyFrom(reinterpret_cast<const char*>(bytes.data()));
    return uuid.toString();
}

namespace {

// The value of a decimal digit or of a hex letter of the given case; -1 otherwise.
int hexDigitOfCase(char c, GuidTextCase textCase)
{
    const bool otherCase = textCase == GuidTextCase::Upper ? (c >= 'a' && c <= 'f') : (c >= 'A' && c <= 'F');
    return otherCase ? -1 : platform::hex::digitValue(c);
}

} // namespace

// Tries the whole text as lower case, then as upper case, each time with a fresh result. Letters
// of both cases stop both passes, since one case flag could not give such a text back; a text
// without letters packs as Lower.
std::optional<PackedGuidText> packGuidText(std::string_view text)
{
    if (text.size() != kUuidTextLength)
        return std::nullopt;
    for (const GuidTextCase textCase : {GuidTextCase::Lower, GuidTextCase::Upper}) {
        PackedGuidText packed{{}, textCase};
        std::size_t nibbles = 0;
        for (std::size_t at = 0; at < text.size(); ++at) {
            if (isUuidDash(at)) {
                if (text[at] != '-')
                    return std::nullopt;
                continue;
            }
            const int digit = hexDigitOfCase(text[at], textCase);
            if (digit < 0)
                break;
            unsigned char& byte = packed.bytes[nibbles / 2];
            byte = static_cast<unsigned char>(nibbles % 2 == 0 ? digit << 4 : byte | digit);
            ++nibbles;
        }
        if (nibbles == 2 * packed.bytes.size())
            return packed;
    }
    return std::nullopt;
}

void appendGuidText(const unsigned char* bytes, GuidTextCase textCase, std::string& out)
{
    const char* digits = textCase == GuidTextCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Positions count from here, as out may already hold text. Each dash falls between whole
    // bytes: four bytes fill positions 0 to 7, the dash takes 8, and two more bytes lead up to 13.
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < 16; ++i) {
        if (isUuidDash(out.size() - start))
            out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
}

std::string createRandomUuidString()
{
    return uuidText(randomUuidBytes());
}

// A size of 0 is raised to 1: with 0, next_ would be past size_ after the first id and the block
// would never end.
AscendingUuidBlock::AscendingUuidBlock(std::size_t size) : size_(std::max<std::size_t>(size, 1)) {}

// Takes no lock, so calls on one object must not overlap.
std::string AscendingUuidBlock::next()
{
    if (!drawn_ || next_ == size_) {
        base_ = randomUuidBytes();
        // With the top bit clear these four bytes are at most 0x7FFFFFFF, which leaves room for
        // 2^31 ids before the 32-bit sum could wrap and break the order.
        base_[12] &= 0x7F; // the block's count never carries past its last four bytes
        drawn_ = true;
        next_ = 0;
    }
    RandomUuidBytes id = base_;
    // Read with the highest byte first, so that counting up also ascends in byte order: 00 00 00
    // FF plus 1 becomes 00 00 01 00.
    std::uint32_t low = (std::uint32_t{id[12]} << 24) | (std::uint32_t{id[13]} << 16) | (std::uint32_t{id[14]} << 8) |
                        std::uint32_t{id[15]};
    low += static_cast<std::uint32_t>(next_++);
    for (int at = 15; at >= 12; --at, low >>= 8)
        id[static_cast<std::size_t>(at)] = static_cast<unsigned char>(low & 0xFF);
    return uuidText(id);
}

// False before the first id and after restart, when no block is drawn.
bool AscendingUuidBlock::usedUp() const
{
    return drawn_ && next_ == size_;
}

void AscendingUuidBlock::restart()
{
    drawn_ = false;
    next_ = 0;
}

std::string MachineID::sha1Text() const
{
    return sha1TextOf(toString());
}

std::string UserID::sha1Text() const
{
    return sha1TextOf(toString());
}

UserID newUserID()
{
    return UserID(createRandomUuidString());
}

const UserID& wellKnownID()
{
    static const UserID id("00000001-0001-0001-0001-000000000001");
    return id;
}

// --- VRIdentifier

VRIdentifier::VRIdentifier(const VaultRingID& vaultringID, const UserID& userID, const MachineID& machineID)
    : vaultringID(vaultringID), userID(userID), machineID(machineID)
{
}

VRIdentifier::~VRIdentifier() = default;

bool VRIdentifier::isValid() const
{
    return !vaultringID.isNull() && !userID.isNull() && !machineID.isNull();
}

// Can block: with no id stored, getMachineID reads ten times with nine pauses of 100 ms before it
// throws. The null check keeps a null machineID from counting as local when the stored text is not
// a UUID.
bool VRIdentifier::isLocalID() const
{
    const MachineID local = getMachineID(false);
    return !local.isNull() && local == machineID;
}

bool VRIdentifier::operator==(const VRIdentifier& other) const
{
    return vaultringID == other.vaultringID && userID == other.userID && machineID == other.machineID;
}

bool VRIdentifier::operator<(const VRIdentifier& other) const
{
    if (vaultringID != other.vaultringID)
        return vaultringID < other.vaultringID;
    if (userID != other.userID)
        return userID < other.userID;
    return machineID < other.machineID;
}

std::string VRIdentifier::toString() const
{
    if (!isValid())
        return std::string();
    Poco::SHA1Engine engine;
    // The updates run together into one hash over 3 x 36 = 108 characters, so the order of these
    // calls is part of the name.
    engine.update(machineID.toString());
    engine.update(userID.toString());
    engine.update(vaultringID.toString());
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// --- DHTID

DHTID::DHTID(const std::string& text)
{
    _fromString(text);
}

DHTID::DHTID(const char* text)
{
    _fromString(text ? std::string(text) : std::string());
}

DHTID::DHTID(const std::vector<unsigned char>& bytes)
{
    // Each byte becomes two digits, so any count but 20 fails the length check: 16 bytes give 32
    // characters and leave the id empty.
    _fromString(hexEncode(bytes));
}

bool DHTID::toBytes(std::vector<unsigned char>& bytes) const
{
    return hexDecode(text_, bytes);
}

bool DHTID::_fromString(const std::string& text)
{
    if (text.size() != kTextLength) {
        logTracef("DHTID::_fromString: strVal empty or not long enough. strVal.size():[%zu], needs to be:[%zu]",
                  text.size(), kTextLength);
        return false;
    }
    // The id ends up in request paths: only hex digits are taken.
    if (!std::all_of(text.begin(), text.end(), isHexDigit)) {
        logTrace("DHTID::_fromString: strVal holds a character that is not a hex digit");
        return false;
    }
    // The case is kept and ids compare as text, so one digest written in upper and in lower case
    // gives two different ids.
    text_ = text;
    return true;
}

DHTID makeDHTID(const MachineID& machineID)
{
    return DHTID(machineID.sha1Text());
}

DHTID makeDHTID(const UserID& userID)
{
    return DHTID(userID.sha1Text());
}

DHTID makeDHTID(const std::string& text)
{
    return DHTID(text);
}

DHTID makeDHTID(const std::vector<unsigned char>& bytes)
{
    return DHTID(bytes);
}

// --- ChunkType

ChunkType clampChunkType(std::int32_t value)
{
    // One unsigned test catches both ends: -1 turns into 4294967295 and is clamped, as is 6. A 1
    // passes through unchanged and gets its "Unknown" from the default in chunkTypeName.
    if (static_cast<std::uint32_t>(value) > static_cast<std::uint32_t>(ChunkTypeUnknown))
        return ChunkTypeUnknown;
    return static_cast<ChunkType>(value);
}

std::string chunkTypeName(ChunkType type)
{
    switch (type) {
    case ChunkTypeData:
        return "Data";
    case ChunkTypeBackupDatabase:
        return "Backup Database";
    case ChunkTypeMainUserProfile:
        return "Main User Profile";
    case ChunkTypeEmailMapping:
        return "Email addressing mapping";
    default:
        return "Unknown";
    }
}

std::string chunkTypeName(std::int32_t value)
{
    return chunkTypeName(clampChunkType(value));
}

ChunkType chunkTypeFromString(const std::string& text)
{
    // "4" gives ChunkTypeEmailMapping and "9" gives ChunkTypeUnknown, but "3000000000" does not
    // fit 32 bits and throws before any clamping.
    return clampChunkType(boost::lexical_cast<std::int32_t>(text));
}

// --- AbsTime

AbsTime::AbsTime()
{
    restart();
}

AbsTime::AbsTime(AbsTime&& other) noexcept : state_(std::move(other.state_))
{
    // A moved-from optional still holds a value, so it is cleared by hand; elapsed then gives 0
    // for the old stopwatch.
    other.state_.reset();
}

AbsTime& AbsTime::operator=(AbsTime&& other) noexcept
{
    if (this != &other) {
        state_ = std::move(other.state_);
        other.state_.reset();
    }
    return *this;
}

AbsTime::~AbsTime() = default;

void AbsTime::restart()
{
    state_ = State{platform::tickCount(), 0, true};
}

std::uint32_t AbsTime::stop()
{
    if (!state_)
        return 0;
    // Both fields are set before elapsed is called, so that it measures up to this tick. A second
    // stop moves the stop tick to the later time.
    state_->stopTick = platform::tickCount();
    state_->running = false;
    return elapsed();
}

std::uint32_t AbsTime::elapsed() const
{
    if (!state_)
        return 0;
    const std::uint32_t end = state_->running ? platform::tickCount() : state_->stopTick;
    // A start of 0xFFFFFFF0 and an end of 0x10 give 0x20, or 32 ms.
    return end - state_->startTick; // modulo 2^32: survives a wrap of the tick count
}

} // namespace zarv
