#pragma once

// Where each held chunk's bytes and latest record lie, by the chunk's key
// text "<pool>/<type>/<chunk id>", in 44 bytes a chunk. A key of the usual
// form (a pool id in lowercase UUID form, a 16-bit type, a chunk id of 40
// lowercase hex digits) is kept as fixed-size binary in one sorted array,
// the newest few in a small ordered set merged into it now and then; other
// keys, and spots past what the binary form holds (offsets and sizes past 32
// bits, records past 64 KiB, pack numbers past 16 bits), in a plain map
// beside it. Not thread-safe.

#include "ChunkLog.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace zarv::test {

class ChunkIndex {
public:
    ChunkIndex() = default;
    ~ChunkIndex();
    ChunkIndex(const ChunkIndex&) = delete;
    ChunkIndex& operator=(const ChunkIndex&) = delete;

    bool find(const std::string& key, ChunkSpots& spots) const;
    void set(const std::string& key, const ChunkSpots& spots);
    void erase(const std::string& key);
    std::size_t size() const;
    void forEachKey(const std::function<void(const std::string& key)>& visit) const;

private:
    struct Compact {
        std::uint16_t pool; // in pools_
        std::int16_t type;
        std::array<std::uint8_t, 20> id;
        bool operator<(const Compact& other) const;
        bool operator==(const Compact& other) const;
    };
    struct Entry {
        Compact key;
        std::uint32_t bytesOffset;
        std::uint32_t bytesSize;
        std::uint32_t recordOffset;
        std::uint16_t bytesPack;
        std::uint16_t recordPack;
        std::uint16_t recordSize;
        std::uint8_t kind; // 0: erased
    };
    static_assert(sizeof(Entry) == 44);
    // Orders entries by key, and finds one by its key alone.
    struct ByKey {
        using is_transparent = void;
        bool operator()(const Entry& a, const Entry& b) const { return a.key < b.key; }
        bool operator()(const Entry& a, const Compact& b) const { return a.key < b; }
        bool operator()(const Compact& a, const Entry& b) const { return a < b.key; }
    };

    struct Parsed {
        std::array<std::uint8_t, 16> pool;
        Compact key; // its pool not yet numbered
    };
    // The key's binary form; none when it is not of the usual form.
    static std::optional<Parsed> parse(const std::string& key);
    // None also when its pool was never seen; compactAdding numbers a new pool.
    std::optional<Compact> compact(const std::string& key) const;
    std::optional<Compact> compactAdding(const std::string& key);
    std::string text(const Compact& key) const;
    static ChunkSpots spotsOf(const Entry& entry);
    // The entry, its key not yet set, for spots the binary form holds; none for others.
    static std::optional<Entry> entryOf(const ChunkSpots& spots);
    // The entry in the sorted array, erased ones included; null when none.
    Entry* inSorted(const Compact& key) const;
    // Moves the newest into the sorted array and drops erased entries.
    void merge();

    std::vector<std::array<std::uint8_t, 16>> pools_;
    Entry* sorted_ = nullptr; // malloc'd, so that growing it moves no bytes once it is large
    std::size_t sortedCount_ = 0;
    std::size_t erased_ = 0;
    std::set<Entry, ByKey> newest_;
    std::unordered_map<std::string, ChunkSpots> others_;
};

} // namespace zarv::test
