#pragma once

// The double program's chunks as entries appended to pack files below its
// chunks folder ("pack-<n>", 0600). Each entry is
//   head: magic, kind, key length, body length, CRC-32 of those and the key
//   the key ("<pool>/<type>/<chunk id>"), the body, the body's CRC-32.
// A chunk's bytes are one entry; its record (owner, holders and where its
// bytes lie) another. A holder added or released later is an entry of its
// own (a holder change) naming the one holder and the record or change
// before it, so a chunk held by N costs O(N) bytes. The latest record or
// change of a key says what the key holds (none left: released). An entry counts only when both its
// checksums hold, so bytes cut short by a kill or a power loss are never
// served; a head that does not hold ends the reading of its pack: nothing
// after it was ever made durable, since a head is written before any later
// entry is begun.
// Beside each pack its writer keeps "pack-<n>.records": a copy of each of
// its records and holder changes, in the pack's order, each an entry of the
// same kind and key whose body is the pack offset of the original's body (8
// bytes) and that body. A start reads the copies, a small share of the
// bytes, and from the end of the last one the pack itself: so copies are
// written a block at a time and never synced (what a kill or a power loss
// took of them is read from the pack), and a copy that could not be written
// ends the copies of its pack.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <unordered_map>

namespace zarv::test {

enum class EntryKind : std::uint8_t { Bytes = 1, Record = 2, HolderChange = 3 };

// Where an entry's body lies.
struct EntrySpot {
    std::uint32_t pack = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// One pack file, open for reading and (when made by its writer) appending.
class PackFile {
public:
    // Opens the pack; `create` makes it (0600), failing when it exists.
    PackFile(const std::filesystem::path& folder, std::uint32_t number, bool create);
    ~PackFile();
    PackFile(const PackFile&) = delete;
    PackFile& operator=(const PackFile&) = delete;

    std::uint32_t number() const { return number_; }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Throws Poco::FileException when not all was written.
    void writeAt(const char* data, std::size_t size, std::uint64_t offset) const;
    // The parts one after the other in one write (more when it was cut short).
    void writeAt(const std::vector<std::string_view>& parts, std::uint64_t offset) const;
    // False when the file holds fewer bytes there.
    bool readAt(char* data, std::size_t size, std::uint64_t offset) const;
    // In a pack made by its writer: copies the record or holder change
    // whose body was written at `bodyOffset` to the records file (by one
    // caller at a time, in the pack's order).
    void copyRecord(EntryKind kind, const std::string& key, std::string_view body, std::uint64_t bodyOffset);
    // Writes the copies not yet written (once no entry follows in this pack).
    void writeCopies();

    static std::string fileName(std::uint32_t number);
    static std::filesystem::path recordsPath(const std::filesystem::path& pack);
    // The pack's number, or 0 when the name is no pack's.
    static std::uint32_t numberOf(const std::filesystem::path& path);

private:
    std::filesystem::path path_;
    std::uint32_t number_;
    int fd_ = -1;
    int copies_ = -1; // none once a copy failed
    std::uint64_t copiesEnd_ = 0;
    std::string pendingCopies_; // not yet written
};

// "<path> (<what errno says>)", for the message of a failed file operation.
std::string failedFile(const std::filesystem::path& path);

// An entry's head and key, as written before its body.
std::string entryHead(EntryKind kind, const std::string& key, std::uint64_t bodySize);
// The bytes that follow a body: its checksum.
std::string entryTrailer(std::uint32_t bodyChecksum);
std::uint32_t bodyChecksum(std::uint32_t running, const char* data, std::size_t size);

// Where a chunk's bytes and its latest record or holder change lie.
struct ChunkSpots {
    EntrySpot bytes;
    EntrySpot record;
    EntryKind recordKind = EntryKind::Record;
};

// One holder added or released, after the record or change at `previous`.
struct HolderChange {
    EntrySpot bytes;
    EntrySpot previous;
    EntryKind previousKind = EntryKind::Record;
    std::size_t holdersAfter = 0;
    bool added = true;
    std::string owner;
    std::string signature;
};

// A record entry's body: where the chunk's bytes lie, how many hold it, then
// the record's text.
std::string recordBody(const EntrySpot& bytes, std::size_t holders, const std::string& text);
// False when the body is too short to be one.
bool readRecordBody(const std::string& body, EntrySpot& bytes, std::size_t& holders, std::string& text);

std::string holderChangeBody(const HolderChange& change);
// False when the body is too short to be one.
bool readHolderChangeBody(const std::string& body, HolderChange& change);

// A chunks folder's packs by number, opened for reading.
using Packs = std::map<std::uint32_t, std::shared_ptr<PackFile>>;
Packs openPacks(const std::filesystem::path& folder);

// Reads the packs in order, handing out each whole record or holder change
// entry (kind, key, body, where it lies); the latest of a key comes last.
// Changes nothing.
void readRecordEntries(const Packs& packs,
                       const std::function<void(EntryKind kind, const std::string& key, const std::string& body,
                                                const EntrySpot& spot)>& visit);

// The chunks the packs' records hold, by key, released ones left out; their
// bytes not read.
std::unordered_map<std::string, ChunkSpots> recordedChunks(const Packs& packs);
// The same, those whose bytes are not whole (a PUT never answered, cut by a
// power loss) left out too. Reads every held byte once, pack by pack in order.
std::unordered_map<std::string, ChunkSpots> heldChunks(const Packs& packs);
// Whether the bytes entry whose body lies at `spot` is whole (its checksum
// holds), read through `block` (not empty).
bool bytesEntryHolds(const PackFile& pack, const EntrySpot& spot, std::vector<char>& block);

} // namespace zarv::test
