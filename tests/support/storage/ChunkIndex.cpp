/*
 * Maps keys of the form UUID/number/hex id to the places of a chunk's bytes and record, packing
 * usual keys into small fixed-size entries. Most lookups bisect a sorted array; new entries gather
 * in an ordered set until merge() folds them in, and whatever does not fit the packed form goes
 * into a map keyed by text. A live key is in exactly one of the three, which set() and erase()
 * maintain and size() relies on. Erasing from the array only sets kind to 0, and the slot is
 * dropped at a later merge.
 */
#include "ChunkIndex.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <tuple>

namespace zarv::test {

namespace {

// The newest entries are merged once they are this many, or this share of
// the sorted ones when that is more: each of them costs a tree node of
// about twice an entry's size.
constexpr std::size_t kFewestMerged = 1024;
constexpr std::size_t kMergedShare = 32;
const char kHexDigits[] = "0123456789abcdef";

// Uppercase gives -1: text() writes lowercase, so an uppercase key packed here would come back
// changed.
int lowerHex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Lowercase hex digits into bytes; false on any other character.
bool fromHex(const char* text, std::size_t bytes, std::uint8_t* out) {
    for (std::size_t i = 0; i < bytes; ++i) {
        const int high = lowerHex(text[2 * i]);
        const int low = lowerHex(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        // "a7" gives 10 << 4 | 7, which is 167.
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

void toHex(const std::uint8_t* bytes, std::size_t count, std::string& out) {
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(kHexDigits[bytes[i] >> 4]);
        out.push_back(kHexDigits[bytes[i] & 15]);
    }
}

// Where the hex groups of a UUID's text begin, and their lengths in bytes.
constexpr std::size_t kUuidGroupAt[] = {0, 9, 14, 19, 24};
// Two digits per byte: the group at 14 has 2 bytes, so it covers 14 to 17 and the dash follows at
// 18. The lengths add up to 16.
constexpr std::size_t kUuidGroupBytes[] = {4, 2, 2, 2, 6};

bool uuidBytes(const std::string& text, std::size_t length, std::array<std::uint8_t, 16>& out) {
    // The length is tested first, which keeps the fixed positions after it within the text.
    if (length != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return false;
    std::size_t done = 0;
    for (std::size_t group = 0; group < 5; ++group) {
        if (!fromHex(text.data() + kUuidGroupAt[group], kUuidGroupBytes[group], out.data() + done))
            return false;
        done += kUuidGroupBytes[group];
    }
    return true;
}

} // namespace

// Both the array and the set rely on this order. Pools compare by their number, given in order of
// first use, so it is not the order of the UUIDs.
bool ChunkIndex::Compact::operator<(const Compact& other) const {
    return std::tie(pool, type, id) < std::tie(other.pool, other.type, other.id);
}

bool ChunkIndex::Compact::operator==(const Compact& other) const {
    return pool == other.pool && type == other.type && id == other.id;
}

ChunkIndex::~ChunkIndex() {
    std::free(sorted_);
}

// Accepts only keys that text() would write back character for character; others are left to the
// map keyed by text.
std::optional<ChunkIndex::Parsed> ChunkIndex::parse(const std::string& key) {
    const std::size_t first = key.find('/');
    const std::size_t second = first == std::string::npos ? first : key.find('/', first + 1);
    Parsed parsed{};
    if (second == std::string::npos || key.size() - second - 1 != 2 * parsed.key.id.size())
        return std::nullopt;
    const char* typeEnd = key.data() + second;
    std::int16_t type = 0;
    // "40000" fails as out of range for 16 bits, "7x" because parsing stops before the slash, and
    // "-0" because 0 is written back as "0".
    const auto [end, error] = std::from_chars(key.data() + first + 1, typeEnd, type);
    parsed.key.type = type;
    // The type's text must be the one the number gives back ("7", never "07" or "+7").
    if (!uuidBytes(key, first, parsed.pool) || error != std::errc() || end != typeEnd ||
        std::to_string(type) != std::string_view(key.data() + first + 1, second - first - 1) ||
        !fromHex(key.data() + second + 1, parsed.key.id.size(), parsed.key.id.data()))
        return std::nullopt;
    return parsed;
}

std::optional<ChunkIndex::Compact> ChunkIndex::compact(const std::string& key) const {
    std::optional<Parsed> parsed = parse(key);
    if (!parsed)
        return std::nullopt;
    const auto known = std::find(pools_.begin(), pools_.end(), parsed->pool);
    // No packed entry can belong to an unknown pool, so a lookup ends here without adding one.
    if (known == pools_.end())
        return std::nullopt;
    parsed->key.pool = static_cast<std::uint16_t>(known - pools_.begin());
    return parsed->key;
}

std::optional<ChunkIndex::Compact> ChunkIndex::compactAdding(const std::string& key) {
    std::optional<Parsed> parsed = parse(key);
    if (!parsed)
        return std::nullopt;
    const auto known = std::find(pools_.begin(), pools_.end(), parsed->pool);
    // Numbers 0 to 65535 allow 65536 pools; a key of any further pool is kept as text.
    if (known == pools_.end() && pools_.size() > std::numeric_limits<std::uint16_t>::max())
        return std::nullopt;
    // Taken before push_back, which may invalidate the iterator. For a new pool, known is the end,
    // so the number equals the old size, the very place the pool is about to get.
    parsed->key.pool = static_cast<std::uint16_t>(known - pools_.begin());
    if (known == pools_.end())
        pools_.push_back(parsed->pool);
    return parsed->key;
}

std::string ChunkIndex::text(const Compact& key) const {
    std::string out;
    out.reserve(36 + 12 + 40);
    const auto& pool = pools_[key.pool];
    std::size_t done = 0;
    for (std::size_t group = 0; group < 5; ++group) {
        if (group > 0)
            out.push_back('-');
        toHex(pool.data() + done, kUuidGroupBytes[group], out);
        done += kUuidGroupBytes[group];
    }
    out.append("/").append(std::to_string(key.type)).append("/");
    toHex(key.id.data(), key.id.size(), out);
    return out;
}

ChunkSpots ChunkIndex::spotsOf(const Entry& entry) {
    return {{entry.bytesPack, entry.bytesOffset, entry.bytesSize},
            {entry.recordPack, entry.recordOffset, entry.recordSize},
            static_cast<EntryKind>(entry.kind)};
}

// Empty when a value would not survive narrowing: an offset of 4294967295 fits, 4294967296 does
// not. The key is left blank for set() to fill in.
std::optional<ChunkIndex::Entry> ChunkIndex::entryOf(const ChunkSpots& spots) {
    constexpr std::uint64_t k16 = std::numeric_limits<std::uint16_t>::max();
    constexpr std::uint64_t k32 = std::numeric_limits<std::uint32_t>::max();
    if (spots.bytes.pack > k16 || spots.record.pack > k16 || spots.bytes.offset > k32 || spots.bytes.size > k32 ||
        spots.record.offset > k32 || spots.record.size > k16)
        return std::nullopt;
    return Entry{{},
                 static_cast<std::uint32_t>(spots.bytes.offset),
                 static_cast<std::uint32_t>(spots.bytes.size),
                 static_cast<std::uint32_t>(spots.record.offset),
                 static_cast<std::uint16_t>(spots.bytes.pack),
                 static_cast<std::uint16_t>(spots.record.pack),
                 static_cast<std::uint16_t>(spots.record.size),
                 static_cast<std::uint8_t>(spots.recordKind)};
}

// May return an erased entry, so callers must look at kind. An empty index gives null.
ChunkIndex::Entry* ChunkIndex::inSorted(const Compact& key) const {
    Entry* const end = sorted_ + sortedCount_;
    Entry* const found =
        std::lower_bound(sorted_, end, key, [](const Entry& entry, const Compact& wanted) { return entry.key < wanted; });
    return found != end && found->key == key ? found : nullptr;
}

bool ChunkIndex::find(const std::string& key, ChunkSpots& spots) const {
    if (const std::optional<Compact> binary = compact(key)) {
        if (const auto newest = newest_.find(*binary); newest != newest_.end()) {
            spots = spotsOf(*newest);
            return true;
        }
        const Entry* const sorted = inSorted(*binary);
        // An erased slot does not end the search, since the same key may have moved to the text
        // map.
        if (sorted && sorted->kind != 0) {
            spots = spotsOf(*sorted);
            return true;
        }
    }
    // A usual key lies here too when its sizes were past 32 bits.
    const auto other = others_.find(key);
    if (other == others_.end())
        return false;
    spots = other->second;
    return true;
}

void ChunkIndex::set(const std::string& key, const ChunkSpots& spots) {
    std::optional<Entry> entry = entryOf(spots);
    const std::optional<Compact> binary = entry ? compactAdding(key) : std::nullopt;
    if (!binary) {
        // Drops any packed copy, which find() would otherwise return before reaching the text map.
        erase(key);
        others_[key] = spots;
        return;
    }
    others_.erase(key);
    Entry& stored = *entry;
    stored.key = *binary;
    // An erased slot is reused rather than adding the key to the set, where it would then exist
    // twice.
    if (Entry* const sorted = inSorted(*binary)) {
        if (sorted->kind == 0)
            --erased_;
        *sorted = stored;
        return;
    }
    if (const auto held = newest_.find(*binary); held != newest_.end()) {
        // Set elements are const, so the node is taken out, changed and put back without a new
        // allocation. The key is the same, so its place is too.
        auto node = newest_.extract(held);
        node.value() = stored;
        newest_.insert(std::move(node));
        return;
    }
    newest_.insert(stored);
    // With 64000 sorted entries the limit is 64000 / 32 = 2000; below 32768 entries the floor of
    // 1024 applies.
    if (newest_.size() >= std::max(kFewestMerged, sortedCount_ / kMergedShare))
        merge();
}

void ChunkIndex::erase(const std::string& key) {
    others_.erase(key);
    const std::optional<Compact> binary = compact(key);
    if (!binary)
        return;
    if (const auto newest = newest_.find(*binary); newest != newest_.end()) {
        newest_.erase(newest);
        return;
    }
    Entry* const sorted = inSorted(*binary);
    if (!sorted || sorted->kind == 0)
        return;
    sorted->kind = 0;
    // With 8000 slots the array is compacted at the 2000th erased one; smaller arrays wait for
    // 1024.
    if (++erased_ >= std::max(kFewestMerged, sortedCount_ / 4))
        merge();
}

void ChunkIndex::merge() {
    // From the back: the merged array ends where the grown one does, and no
    // entry is written before it was read.
    const std::size_t total = sortedCount_ + newest_.size();
    if (total > sortedCount_) {
        auto* const grown = static_cast<Entry*>(std::realloc(sorted_, total * sizeof(Entry)));
        // Thrown before anything was changed: the old array and the set are both still valid.
        if (!grown)
            throw std::bad_alloc();
        sorted_ = grown;
    }
    // Example: A, erased B, D in the array and C in the set make total 4. D goes to slot 3, C to
    // slot 2, B is skipped and A goes to slot 1, so read ends at 0 and write at 1.
    std::size_t read = sortedCount_;
    std::size_t write = total;
    auto next = newest_.rbegin();
    // Once the newest are placed, the entries before them stay where they
    // are unless erased ones are to be dropped.
    while (next != newest_.rend() || (erased_ > 0 && read > 0)) {
        if (next == newest_.rend() || (read > 0 && next->key < sorted_[read - 1].key)) {
            --read;
            if (sorted_[read].kind != 0)
                sorted_[--write] = sorted_[read];
        } else {
            sorted_[--write] = *next;
            ++next;
        }
    }
    const std::size_t merged = total - write;
    // Dropped entries leave a gap between the untouched front and the merged tail. In the example
    // three entries move down by one slot and the count becomes 0 + 3.
    if (write > read)
        std::memmove(sorted_ + read, sorted_ + write, merged * sizeof(Entry));
    sortedCount_ = read + merged;
    if (sortedCount_ == 0) {
        std::free(sorted_);
        sorted_ = nullptr;
    } else if (sortedCount_ < total) {
        // If shrinking fails, the larger block is still valid and stays in use.
        if (auto* const shrunk = static_cast<Entry*>(std::realloc(sorted_, sortedCount_ * sizeof(Entry))))
            sorted_ = shrunk;
    }
    erased_ = 0;
    newest_.clear();
}

std::size_t ChunkIndex::size() const {
    return sortedCount_ - erased_ + newest_.size() + others_.size();
}

// Each part comes in its own order, with no order across the three. The callback must not call
// set() or erase(), which can move the array or free the node being visited.
void ChunkIndex::forEachKey(const std::function<void(const std::string& key)>& visit) const {
    for (std::size_t i = 0; i < sortedCount_; ++i)
        if (sorted_[i].kind != 0)
            visit(text(sorted_[i].key));
    for (const Entry& entry : newest_)
        visit(text(entry.key));
    for (const auto& [key, spots] : others_)
        visit(key);
}

} // namespace zarv::test
