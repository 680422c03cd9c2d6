// The compact index answers as a plain map of key texts would, whatever the
// keys' form, through merges of its newest entries and drops of erased ones.
#include "ChunkIndex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <unordered_map>

namespace zarv::test {
namespace {

const std::string kPool = "0b5e2a44-93c1-4c58-a7a5-2f3b7e1d9c00";
const std::string kOtherPool = "ffffffff-0000-4000-8000-123456789abc";

std::string chunkId(std::uint64_t n) {
    char id[41];
    // The multiplier is odd, so distinct n give distinct ids modulo 2^64, scattered rather than
    // rising with n. The product fills at most 16 digits: n = 1 gives 24 zeros and then
    // 9e3779b97f4a7c15.
    std::snprintf(id, sizeof id, "%040llx", static_cast<unsigned long long>(n * 0x9e3779b97f4a7c15ull));
    return id;
}

// Spots computed from n alone, so a test can recompute what it stored. For n = 3 the body is pack
// 4, offset 12288, size 4, and the record pack 4, offset 14336, size 27, of kind Record. A
// bytesSize of 0 means the derived size. Up to n = 999999 the offsets stay below 2^32.
ChunkSpots spotsOf(std::uint64_t n, std::uint64_t bytesSize = 0) {
    return {{static_cast<std::uint32_t>(n % 7 + 1), n * 4096, bytesSize ? bytesSize : n % 100000 + 1},
            {static_cast<std::uint32_t>(n % 5 + 1), n * 4096 + 2048, n % 300 + 24},
            n % 2 ? EntryKind::Record : EntryKind::HolderChange};
}

// Uses EXPECT throughout, so one failure still reports the other fields that differ.
void expectSpots(const ChunkSpots& expected, const ChunkSpots& found) {
    EXPECT_EQ(expected.bytes.pack, found.bytes.pack);
    EXPECT_EQ(expected.bytes.offset, found.bytes.offset);
    EXPECT_EQ(expected.bytes.size, found.bytes.size);
    EXPECT_EQ(expected.record.pack, found.record.pack);
    EXPECT_EQ(expected.record.offset, found.record.offset);
    EXPECT_EQ(expected.record.size, found.record.size);
    EXPECT_EQ(expected.recordKind, found.recordKind);
}

// Keys the binary form must keep apart from the usual ones, or not take.
TEST(ChunkIndexTest, KeysOfEveryFormAreKeptApartAndGivenBackAsTheyCame) {
    const std::string id = chunkId(1);
    // Needs an id with letters in it, as chunkId(1) has; otherwise this key would equal the first
    // and the size check would fail.
    std::string upperId = id;
    for (char& c : upperId)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // All are distinct texts. The 39-digit id only loses a leading zero, so an index comparing ids
    // by numeric value would fold it into the first key.
    const std::vector<std::string> keys = {
        kPool + "/1/" + id,
        kOtherPool + "/1/" + id,
        kPool + "/0/" + id,
        kPool + "/-3/" + id,
        kPool + "/2147483647/" + id,
        kPool + "/01/" + id,                     // the type's text is not the number's
        kPool + "/+1/" + id,
        kPool + "/99999999999/" + id,            // past 32 bits
        kPool + "/1/" + upperId,                 // uppercase
        kPool + "/1/" + id.substr(1),            // 39 digits
        kPool + "/1/" + id + "0",                // 41 digits
        kPool + "/1/chunk-1",
        "0B5E2A44-93C1-4C58-A7A5-2F3B7E1D9C00/1/" + id,
        "00000000-0000-0000-0000-000000000000/1/" + id,
        "pool/1/" + id,
        "no slashes at all",
        "",
    };
    ChunkIndex index;
    for (std::size_t i = 0; i < keys.size(); ++i)
        index.set(keys[i], spotsOf(i + 1));
    ASSERT_EQ(keys.size(), index.size());
    // Looked up only after every set, so a key that overwrote an earlier one shows up as wrong
    // spots.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        ChunkSpots found;
        ASSERT_TRUE(index.find(keys[i], found));
        expectSpots(spotsOf(i + 1), found);
    }
    // A multiset, since a set would hide a key visited twice.
    std::multiset<std::string> visited;
    index.forEachKey([&](const std::string& key) { visited.insert(key); });
    EXPECT_EQ(std::multiset<std::string>(keys.begin(), keys.end()), visited);

    for (const std::string& key : keys)
        index.erase(key);
    EXPECT_EQ(0u, index.size());
    ChunkSpots found;
    EXPECT_FALSE(index.find(keys[0], found));
}

// Spots past the binary form's fields move the key out of it and back, its
// neighbours in the sorted array untouched.
TEST(ChunkIndexTest, SpotsPastTheBinaryFormAreKeptWhole) {
    ChunkIndex index;
    const auto keyOf = [](std::uint64_t n) { return kPool + "/1/" + chunkId(n); };
    for (std::uint64_t n = 0; n < 3000; ++n) // past a merge
        index.set(keyOf(n), spotsOf(n));
    // Each case takes one field past its limit and keeps the others small. Cut to its low bits the
    // value would change visibly: 5 << 32 to 0 in 32 bits, 70000 to 4464 in 16.
    const std::vector<std::pair<const char*, ChunkSpots>> cases = {
        {"body past 32 bits", spotsOf(3, 5ull << 32)},
        {"body offset past 32 bits", {{1, 5ull << 32, 10}, {1, 20, 30}, EntryKind::Record}},
        {"record offset past 32 bits", {{1, 10, 10}, {1, 5ull << 32, 30}, EntryKind::Record}},
        {"record past 64 KiB", {{1, 10, 10}, {1, 20, 70000}, EntryKind::Record}},
        {"bytes pack past 16 bits", {{70000, 10, 10}, {1, 20, 30}, EntryKind::HolderChange}},
        {"record pack past 16 bits", {{1, 10, 10}, {65536, 20, 30}, EntryKind::Record}},
    };
    for (const std::uint64_t n : {0ull, 1500ull, 2999ull}) { // in the sorted array and among the newest
        for (const auto& [name, spots] : cases) {
            SCOPED_TRACE(std::string(name) + " for chunk " + std::to_string(n));
            ChunkSpots found;
            index.set(keyOf(n), spots);
            ASSERT_TRUE(index.find(keyOf(n), found));
            expectSpots(spots, found);
            // A key left behind in its old form as well would make this 3001.
            EXPECT_EQ(3000u, index.size());
            // Back to spots that fit, but of n + 1, so that the chunk's original entry coming back
            // to light would be noticed.
            index.set(keyOf(n), spotsOf(n + 1));
            ASSERT_TRUE(index.find(keyOf(n), found));
            expectSpots(spotsOf(n + 1), found);
            // Another chunk must still be found; after 2999 this wraps to 0, as chunk 3000 was
            // never set.
            ASSERT_TRUE(index.find(keyOf(n + 1 == 3000 ? 0 : n + 1), found));
            EXPECT_EQ(3000u, index.size());
        }
    }
}

TEST(ChunkIndexTest, ManyChangesInRandomOrderAnswerAsAPlainMap) {
    // A fixed seed repeats the same steps in every run, so a failing step can be reached again.
    std::mt19937_64 random(65);
    ChunkIndex index;
    std::unordered_map<std::string, ChunkSpots> plain;
    // Pool and type follow from n, so a number always means the same key: 6 gives kOtherPool and
    // type 2.
    const auto keyOf = [](std::uint64_t n) {
        return (n % 3 ? kPool : kOtherPool) + "/" + std::to_string(n % 4) + "/" + chunkId(n);
    };
    // Mostly new keys at first (merges of the newest), then as many erases
    // (drops of erased entries), with changes of held keys throughout.
    for (int step = 0; step < 60000; ++step) {
        // 60000 steps over 20000 keys bring repeated sets, and erases of keys that are absent,
        // which must change nothing.
        const std::uint64_t n = random() % 20000;
        const std::string key = keyOf(n);
        // About one step in ten erases up to step 30000, and two in three after it.
        const bool erasing = step > 30000 ? random() % 3 != 0 : random() % 10 == 0;
        if (erasing) {
            index.erase(key);
            plain.erase(key);
        } else {
            const ChunkSpots spots = spotsOf(random() % 1000000);
            index.set(key, spots);
            plain[key] = spots;
        }
        if (step % 997 == 0) {
            ASSERT_EQ(plain.size(), index.size()) << "step " << step;
            // A stride of 37 shares no factor with 3 or 4, so the 541 probes meet both pools and
            // all four types, held or not.
            for (std::uint64_t probe = 0; probe < 20000; probe += 37) {
                ChunkSpots found;
                const auto expected = plain.find(keyOf(probe));
                ASSERT_EQ(expected != plain.end(), index.find(keyOf(probe), found)) << "step " << step;
                if (expected != plain.end())
                    expectSpots(expected->second, found);
            }
        }
    }
    std::size_t visited = 0;
    index.forEachKey([&](const std::string& key) {
        // Counted before the assertions, because a failing ASSERT leaves only this lambda call and
        // the visit goes on.
        ++visited;
        ChunkSpots found;
        ASSERT_TRUE(plain.count(key)) << key;
        ASSERT_TRUE(index.find(key, found));
        expectSpots(plain[key], found);
    });
    // The lambda catches keys that should not be there; this count catches held keys that were
    // skipped.
    EXPECT_EQ(plain.size(), visited);
}

} // namespace
} // namespace zarv::test
