/*
 * Keeps chunks either in a map in memory or, for a folder, in pack files that changes are appended
 * to. A PUT's body is staged first; under the key's lock it then becomes a bytes entry with a
 * record, or just a small holder change when the chunk is held already. The index in memory maps a
 * key to where its bytes and its latest record or change lie, and reading a chunk's holders walks
 * back from there. Writers collect the packs a change depends on and wait for their sync after
 * releasing the key's lock. Locks nest as key, pack writing, pack list.
 */
#include "StorageServiceDoubleChunks.h"

#include <Poco/Exception.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv::test {

namespace fs = std::filesystem;

namespace {

// What a DELETE does to the chunk's holders.
DoubleChunkStore::Release releaseHolder(DoubleChunk& chunk, const std::string& owner, const std::string& signature) {
    // An owner without any hold is refused, while an owner whose other hold remains gets Released
    // even if this signature is gone. With holders (A,1) and (A,2), releasing (A,1) twice answers
    // Released both times and leaves (A,2).
    auto& holders = chunk.holders;
    if (std::none_of(holders.begin(), holders.end(), [&](const auto& hold) { return hold.first == owner; }))
        return DoubleChunkStore::Release::NotHolder;
    holders.erase(std::make_pair(owner, signature));
    return DoubleChunkStore::Release::Released;
}

// Names a chunk's file in the former layout: pool p, type 2 and id ab give "p-2-ab". Adoption
// finds the old bytes by this name, so its form must not change.
std::string fileName(const DoubleChunkStore::Key& key) {
    return std::get<0>(key) + "-" + std::to_string(std::get<2>(key)) + "-" + std::get<1>(key);
}

const std::string kRecordExtension = ".json";
// Marks a file still being written. One found in the chunk folder at start was never renamed, and
// adoptFormerFiles removes it.
const std::string kStagedExtension = ".new";

// Closes the descriptor when it goes.
struct OpenFile {
    // Negative when the open failed; there is nothing to close then.
    int fd;
    ~OpenFile() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The key's order is pool, chunk id, type, unlike keyText, which puts the type in the middle. A
// member absent from the document reads as an empty string or 0.
DoubleChunkStore::Key recordKey(const Json::Value& entry) {
    return {entry["pool"].asString(), entry["dhtID"].asString(), entry["type"].asInt()};
}

// Fills everything but the bytes. The holders are replaced, not added to, so a chunk object can be
// reused; a document without "holders" leaves the set empty.
void readRecordDocument(const Json::Value& entry, DoubleChunk& chunk) {
    chunk.owner = entry["owner"].asString();
    chunk.signature = entry["signature"].asString();
    chunk.replicationCount = entry["replicationCount"].asInt();
    chunk.preferredStorageLocations = entry["preferredStorageLocations"].asString();
    chunk.holders.clear();
    for (const Json::Value& holder : entry["holders"])
        chunk.holders.emplace(holder[0].asString(), holder[1].asString());
}

// The record as a JSON object (read back by readRecordDocument), written
// straight into its text: a document tree and a stream writer cost more than
// the rest of a small PUT.
std::string recordText(const DoubleChunkStore::Key& key, const DoubleChunk& chunk) {
    // Each field ends with a comma, so something must follow the last one; here that is the
    // "holders" list.
    const auto field = [](std::string& text, const char* name, const std::string& value) {
        text.append(name).append(Json::valueToQuotedString(value.c_str())).push_back(',');
    };
    std::string text = "{";
    field(text, "\"pool\":", std::get<0>(key));
    field(text, "\"dhtID\":", std::get<1>(key));
    text.append("\"type\":").append(std::to_string(std::get<2>(key))).push_back(',');
    field(text, "\"file\":", fileName(key));
    field(text, "\"owner\":", chunk.owner);
    field(text, "\"signature\":", chunk.signature);
    text.append("\"replicationCount\":").append(std::to_string(chunk.replicationCount)).push_back(',');
    field(text, "\"preferredStorageLocations\":", chunk.preferredStorageLocations);
    text.append("\"holders\":[");
    for (const auto& [owner, origin] : chunk.holders) {
        text.append("[").append(Json::valueToQuotedString(owner.c_str())).push_back(',');
        text.append(Json::valueToQuotedString(origin.c_str())).append("],");
    }
    // Drops the comma after the last holder. Without holders the text ends in "[" and stays as it
    // is, giving an empty list.
    if (text.back() == ',')
        text.pop_back();
    text.append("]}");
    return text;
}

// The parser's messages are dropped: callers learn only that the text is no valid document.
bool parseDocument(const std::string& text, Json::Value& document) {
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &document, &errors);
}

// One write may take less than asked: of 10 bytes it may take 6, and the next round then writes
// the remaining 4. On a failure the bytes already written stay, and the caller has to remove them.
void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written <= 0)
            throw Poco::FileException("cannot write", failedFile(path));
        done += static_cast<std::size_t>(written);
    }
}

// A new pack is begun once the newest holds this much.
constexpr std::uint64_t kPackLimit = 1ull << 30;
// Counted into an entry's size before its checksum is known, so it must equal the length of what
// entryTrailer returns. Otherwise the next entry would begin at the wrong place.
constexpr std::uint64_t kTrailerBytes = 4;
// From this body size on, Region::finish starts the writing to disk itself instead of leaving it
// to the sync.
constexpr std::uint64_t kEarlyWriting = 256 * 1024;
// A PUT body up to this size is read whole and written with its record in
// one write; a larger one goes to the pack as it arrives.
constexpr std::size_t kBodyWrittenWhole = 64 * 1024;
// HeldBody borrows a single block, and a block never has more than kLargest bytes. A higher limit
// would promise room that the block lacks.
static_assert(kBodyWrittenWhole <= TransferBlock::kLargest);

// The index's key: "<pool>/<type>/<chunk id>".
std::string keyText(const DoubleChunkStore::Key& key) {
    // This text also picks the key's lock and names it in the holder marks and sync rounds, so one
    // chunk must always give the same text.
    return std::get<0>(key) + "/" + std::to_string(std::get<2>(key)) + "/" + std::get<1>(key);
}

// Splits at the first two slashes: "p/2/ab" gives pool "p", type 2 and id "ab". The chunk id may
// hold further slashes, but the pool may not.
DoubleChunkStore::Key keyOf(const std::string& text) {
    const std::size_t pool = text.find('/');
    const std::size_t type = text.find('/', pool + 1);
    return {text.substr(0, pool), text.substr(type + 1), std::stoi(text.substr(pool + 1, type - pool - 1))};
}

using PackOf = std::function<const PackFile*(std::uint32_t number)>;

// The spot covers the body alone, without head or trailer. On false the body has its new size but
// no usable content.
bool readEntryBody(const PackOf& packOf, const EntrySpot& spot, std::string& body) {
    const PackFile* pack = packOf(spot.pack);
    body.resize(static_cast<std::size_t>(spot.size));
    return pack && pack->readAt(body.data(), body.size(), spot.offset);
}

// Orders places by pack number, then offset. Packs are numbered upwards, so an entry appended
// later compares as later.
bool before(const EntrySpot& earlier, const EntrySpot& later) {
    return std::tie(earlier.pack, earlier.offset) < std::tie(later.pack, later.offset);
}

// The chunk whose latest record or holder change lies at spots.record: the
// record's owner, holders and the rest, with each change after it, and its
// bytes when asked; false when a pack is missing or short.
bool readChunk(const PackOf& packOf, const ChunkSpots& spots, bool withBytes, DoubleChunk& chunk) {
    // Collected from the newest change back to the record they build on.
    std::vector<HolderChange> changes;
    EntrySpot at = spots.record;
    std::string body;
    for (EntryKind kind = spots.recordKind; kind == EntryKind::HolderChange;) {
        HolderChange change;
        // Each step must lead to an earlier place. This ends the walk even when a damaged entry
        // names itself or a later one.
        if (!readEntryBody(packOf, at, body) || !readHolderChangeBody(body, change) || !before(change.previous, at))
            return false;
        at = change.previous;
        kind = change.previousKind;
        changes.push_back(std::move(change));
    }
    EntrySpot bytes;
    std::size_t holders = 0;
    std::string text;
    Json::Value entry;
    if (!readEntryBody(packOf, at, body) || !readRecordBody(body, bytes, holders, text) || !parseDocument(text, entry))
        return false;
    readRecordDocument(entry, chunk);
    // Applied oldest first, the reverse of how they were collected. If B was added and then
    // released, the other order would erase B before adding it and leave a holder that is gone.
    for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
        if (change->added)
            chunk.holders.emplace(change->owner, change->signature);
        else
            chunk.holders.erase(std::make_pair(change->owner, change->signature));
    }
    // The bytes come from the index's spot, not from the one in the record. On false the chunk may
    // be partly filled and must not be used.
    return !withBytes || readEntryBody(packOf, spots.bytes, chunk.bytes);
}

// A body a store drops as it arrives: the chunk's bytes are held already.
class DroppedBytes : public StagedBytes {
public:
    void append(const char*, std::size_t) override {}
};

// A body small enough to be written whole with its record, kept until then
// in a lent transfer block: no string of its own is allocated and freed
// for each PUT.
class HeldBody : public StagedBytes {
public:
    explicit HeldBody(std::size_t size) : block_(size) {}

    // Lets the caller receive data straight into the block. The limit is the block's size, which
    // may be larger than the announced body; null means there is no room for this piece.
    char* room(std::size_t size) override { return size <= block_.size() - size_ ? end() : nullptr; }
    void append(const char* data, std::size_t size) override {
        if (size > block_.size() - size_)
            throw Poco::FileException("more bytes than announced");
        // Data received through room() already lies in place, so only the count moves on.
        if (data != end())
            std::memcpy(end(), data, size);
        size_ += size;
    }
    // The view points into the lent block and ends with this object, so it must be written before
    // the staged body is destroyed.
    std::string_view bytes() const { return {block_.data(), size_}; }

private:
    char* end() { return block_.data() + size_; }

    TransferBlock block_;
    std::size_t size_ = 0;
};

// Syncing a file does not make its name durable; that takes a sync of the folder holding it.
void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    // Made before the close, since close can overwrite errno.
    const std::string failed = synced ? std::string() : failedFile(folder);
    if (fd >= 0)
        ::close(fd);
    if (!synced)
        throw Poco::FileException("cannot sync the folder", failed);
}

} // namespace

namespace {

// By size: the small blocks, then the largest.
struct IdleBlocks {
    std::mutex mutex;
    std::array<std::vector<std::unique_ptr<char[]>>, 2> blocks;
};

IdleBlocks& idleBlocks() {
    // Never destroyed: a thread may still give its block back during exit.
    static auto* const idle = new IdleBlocks;
    return *idle;
}

} // namespace

// There are two sizes: a request up to kSmall gets kSmall and any other gets kLargest, even if it
// asks for more. Callers with longer data must go by size() and work in pieces. A reused block
// still holds its former content.
TransferBlock::TransferBlock(std::size_t bytes) : size_(bytes <= kSmall ? kSmall : kLargest) {
    IdleBlocks& idle = idleBlocks();
    {
        std::lock_guard<std::mutex> lock(idle.mutex);
        auto& blocks = idle.blocks[size_ == kLargest];
        if (!blocks.empty()) {
            bytes_ = std::move(blocks.back());
            blocks.pop_back();
            return;
        }
    }
    // Allocated once the lock is released, so that other threads need not wait for the allocator.
    // The bytes are not initialised.
    bytes_.reset(new char[size_]);
}

// The block goes back to the list of its size instead of being freed. The lists can thus grow to
// the largest number of blocks lent at once, until freeIdle empties them.
TransferBlock::~TransferBlock() {
    IdleBlocks& idle = idleBlocks();
    std::lock_guard<std::mutex> lock(idle.mutex);
    idle.blocks[size_ == kLargest].push_back(std::move(bytes_));
}

// Declared before the lock, so it is destroyed after the lock is released: the memory is freed
// while other threads can already borrow again. Blocks lent at this moment are untouched and
// return to the lists later.
void TransferBlock::freeIdle() {
    std::array<std::vector<std::unique_ptr<char[]>>, 2> freed;
    IdleBlocks& idle = idleBlocks();
    std::lock_guard<std::mutex> lock(idle.mutex);
    freed.swap(idle.blocks);
}

// Read straight into a string of the file's size.
std::string readWholeFile(const fs::path& path, bool& found) {
    std::string bytes;
    const OpenFile file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    const int fd = file.fd;
    struct stat status {};
    // Tells an empty file from an absent one: both give an empty string, but only the first sets
    // found. A symbolic link as the last part of the path counts as absent, because of O_NOFOLLOW.
    found = fd >= 0 && ::fstat(fd, &status) == 0;
    if (found) {
        bytes.resize(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got <= 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        // Cuts off what was not read, in case the file shrank after fstat or a read failed.
        bytes.resize(done);
    }
    return bytes;
}

// The bytes go to a neighbouring ".new" file which then takes the name in one step, so a reader
// sees either the old content or the new, never a part. Both lie in one folder because a rename
// cannot cross file systems.
void writeFileAtomically(const fs::path& path, const std::string& bytes) {
    const fs::path staged = path.string() + kStagedExtension;
    {
        const OpenFile file{::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
        if (file.fd < 0)
            throw Poco::FileException("cannot write", failedFile(staged));
        try {
            writeAll(file.fd, bytes.data(), bytes.size(), staged);
            // The content must reach the disk before the rename. In the other order a crash could
            // leave the final name on a file whose bytes are missing.
            if (::fdatasync(file.fd) != 0)
                throw Poco::FileException("cannot sync", failedFile(staged));
        } catch (const Poco::FileException&) {
            std::error_code ignored;
            fs::remove(staged, ignored); // gives back what it took of a full disk
            throw;
        }
    }
    std::error_code error;
    fs::rename(staged, path, error);
    if (error)
        throw Poco::FileException("cannot rename", staged.string() + " to " + path.string() + ": " + error.message());
}

// The mode is set on an existing folder as well. Parents created on the way keep the default
// permissions; just the last folder becomes 0700.
void makePrivateFolder(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

// The general way for a store without a better one: the whole chunk is fetched and passed on as
// one block. For an absent chunk neither callback runs, so the caller can still choose its answer.
bool DoubleChunkStore::readBytes(const Key& key, const std::function<void(std::size_t size)>& begin,
                                 const std::function<void(const char* data, std::size_t size)>& block) const {
    const std::shared_ptr<const DoubleChunk> chunk = find(key);
    if (!chunk)
        return false;
    begin(chunk->bytes.size());
    block(chunk->bytes.data(), chunk->bytes.size());
    return true;
}

void MemoryChunkStore::hold(const Key& key, DoubleChunk chunk, std::unique_ptr<StagedBytes>) {
    std::lock_guard<std::mutex> lock(mutex_);
    // For a new key this makes an empty slot, and kept is a reference to it, so the assignment
    // below fills the map itself.
    std::shared_ptr<DoubleChunk>& kept = chunks_[key];
    // The PUT's chunk replaces the one held; the holders move over, never
    // copied (a reader outside the lock reads only the bytes).
    if (kept)
        chunk.holders = std::move(kept->holders);
    // The holders are a set, so repeating a PUT with the same owner and signature adds nothing.
    chunk.holders.emplace(chunk.owner, chunk.signature);
    // A new object takes the slot instead of the old one being changed: a reader that took the old
    // pointer goes on with the old bytes.
    kept = std::make_shared<DoubleChunk>(std::move(chunk));
}

// Only the pointer is taken under the lock. The callbacks run outside it, so a slow receiver holds
// up no other request, and the pointer keeps the bytes alive even if the chunk is released
// meanwhile.
bool MemoryChunkStore::readBytes(const Key& key, const std::function<void(std::size_t size)>& begin,
                                 const std::function<void(const char* data, std::size_t size)>& block) const {
    std::shared_ptr<const DoubleChunk> chunk;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = chunks_.find(key);
        if (found == chunks_.end())
            return false;
        chunk = found->second;
    }
    begin(chunk->bytes.size());
    block(chunk->bytes.data(), chunk->bytes.size());
    return true;
}

DoubleChunkStore::Release MemoryChunkStore::release(const Key& key, const std::string& owner,
                                                    const std::string& signature) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = chunks_.find(key);
    if (found == chunks_.end())
        return Release::Absent;
    // The holders are changed in place, under the lock. The chunk goes with its last holder, and a
    // later DELETE then finds it Absent instead of already released.
    const Release result = releaseHolder(*found->second, owner, signature);
    if (result == Release::Released && found->second->holders.empty())
        chunks_.erase(found);
    return result;
}

// Replaces the whole chunk including its holders, where hold keeps the holders there were.
void MemoryChunkStore::put(const Key& key, const DoubleChunk& chunk) {
    std::lock_guard<std::mutex> lock(mutex_);
    chunks_[key] = std::make_shared<DoubleChunk>(chunk);
}

std::shared_ptr<const DoubleChunk> MemoryChunkStore::find(const Key& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = chunks_.find(key);
    // A full copy made under the lock, because release changes the holders of the kept object in
    // place.
    return found == chunks_.end() ? nullptr : std::make_shared<const DoubleChunk>(*found->second);
}

bool MemoryChunkStore::contains(const Key& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_.count(key) > 0;
}

// Removes the chunk whoever still holds it.
bool MemoryChunkStore::drop(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_.erase(key) > 0;
}

bool MemoryChunkStore::corrupt(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = chunks_.find(key);
    if (found == chunks_.end() || found->second->bytes.empty())
        return false;
    // The change is made on a copy that then takes the slot, so a read in progress still delivers
    // the intact bytes.
    auto corrupted = std::make_shared<DoubleChunk>(*found->second);
    // An exclusive-or with a value other than zero changes the byte whatever it was. Of 5 bytes
    // the one at index 2 changes, of a single byte that one.
    corrupted->bytes[corrupted->bytes.size() / 2] ^= 0x5a;
    found->second = corrupted;
    return true;
}

std::size_t MemoryChunkStore::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_.size();
}

// The visitor runs under the store's mutex, which is not recursive, so it must not call back into
// this store.
void MemoryChunkStore::forEach(const std::function<void(const Key&, const DoubleChunk&)>& visit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, chunk] : chunks_)
        visit(key, *chunk);
}

// A bytes entry begun in a pack: its body written as it comes, its checksum
// after it once all came. An entry never finished is never referenced.
class FolderChunkStore::Region : public StagedBytes {
public:
    // The offset is where the body begins, behind the entry's head. The shared pointer keeps the
    // pack open while the body arrives.
    Region(std::shared_ptr<PackFile> pack, std::uint64_t offset, std::uint64_t size)
        : pack_(std::move(pack)), offset_(offset), size_(size) {}

    void append(const char* data, std::size_t size) override {
        // Checked before writing: another entry may already lie right behind the reserved place
        // and would be overwritten.
        if (written_ + size > size_)
            throw Poco::FileException("more bytes than announced", pack_->path().string());
        pack_->writeAt(data, size, offset_ + written_);
        // The checksum runs on from piece to piece, so the pieces must come in the body's order.
        checksum_ = bodyChecksum(checksum_, data, size);
        written_ += size;
    }

    // Where the whole body lies.
    EntrySpot finish() {
        // A body that stopped early gets no checksum and no spot, so no record can name it. Its
        // place in the pack stays taken.
        if (written_ != size_)
            throw Poco::FileException("fewer bytes than announced", pack_->path().string());
        const std::string trailer = entryTrailer(checksum_);
        pack_->writeAt(trailer.data(), trailer.size(), offset_ + size_);
        // A large body's writing begins now, so that the sync round that
        // covers it has less left to wait for; small ones share pages with
        // the entries beside them, which the round writes once.
        if (size_ >= kEarlyWriting)
            ::sync_file_range(pack_->fd(), static_cast<off_t>(offset_), static_cast<off_t>(size_ + trailer.size()),
                              SYNC_FILE_RANGE_WRITE);
        return {pack_->number(), offset_, size_};
    }

    const std::shared_ptr<PackFile>& pack() const { return pack_; }

private:
    std::shared_ptr<PackFile> pack_;
    std::uint64_t offset_;
    std::uint64_t size_;
    std::uint64_t written_ = 0;
    std::uint32_t checksum_ = 0;
};

// A chunk's holders as marks of (owner, signature) and of owner, enough to
// tell whether a PUT or DELETE changes them.
class FolderChunkStore::HolderMarks {
public:
    // Built from a chunk's full holder set; afterwards add and remove keep the marks in step with
    // the changes written.
    explicit HolderMarks(const std::set<std::pair<std::string, std::string>>& holders) {
        for (const auto& [owner, signature] : holders)
            add(owner, signature);
    }

    bool holds(const std::string& owner, const std::string& signature) const {
        return holders_.count(mark(owner, signature)) > 0;
    }
    bool holdsOwner(const std::string& owner) const { return owners_.count(ownerMark(owner)) > 0; }
    std::size_t size() const { return holders_.size(); }

    // The owner's count rises only for a new pair. With (A,1) and (A,2) it is 2; removing (A,1)
    // leaves 1, so A still counts as a holder, and removing (A,2) erases A.
    void add(const std::string& owner, const std::string& signature) {
        if (holders_.insert(mark(owner, signature)).second)
            ++owners_[ownerMark(owner)];
    }

    void remove(const std::string& owner, const std::string& signature) {
        if (holders_.erase(mark(owner, signature)) == 0)
            return;
        const auto counted = owners_.find(ownerMark(owner));
        if (--counted->second == 0)
            owners_.erase(counted);
    }

private:
    // Hashes take the same few bytes however long the strings are. They live in memory alone and
    // are worked out again from the record in the next run.
    static std::uint64_t ownerMark(const std::string& owner) { return std::hash<std::string>()(owner); }
    static std::uint64_t mark(const std::string& owner, const std::string& signature) {
        // The zero byte keeps pairs apart that would join to the same text, such as ("ab","c") and
        // ("a","bc").
        return std::hash<std::string>()(owner + '\0' + signature);
    }

    std::unordered_set<std::uint64_t> holders_;
    std::unordered_map<std::uint64_t, std::uint32_t> owners_;
};

FolderChunkStore::FolderChunkStore(const fs::path& folder, const FolderKeeping& keeping)
    : folder_(madeFolder(folder / "chunks")),
      rounds_(keeping.sync ? keeping.sync : std::make_shared<DataSync>(), !keeping.syncEachPut),
      packs_(openPacks(folder_)) {
    // One past the highest number found, so packs 1, 2 and 5 give 6. It is taken before the empty
    // packs go, so a removed pack's number is not used again in this run.
    if (!packs_.empty())
        nextPack_ = packs_.rbegin()->first + 1;
    removeEmptyPacks();
    std::vector<EntrySpot> bodies;
    for (auto& [key, spots] : recordedChunks(packs_)) {
        // Chunks enter the index before their bodies are checked; locate asks the checks about a
        // body before it counts as held.
        index_.set(key, spots);
        bodies.push_back(spots.bytes);
    }
    // Made after the index is filled, because its callback erases from that index. Former files
    // are adopted last, as they are written through the packs and the index like any other chunk.
    checks_ = std::make_unique<BodyChecks>(packs_, std::move(bodies),
                                           [this](const std::vector<EntrySpot>& cutShort) { dropCutShort(cutShort); });
    adoptFormerFiles();
}

void FolderChunkStore::dropCutShort(const std::vector<EntrySpot>& cutShort) {
    if (cutShort.empty())
        return;
    // Looked up by place and not by key: a chunk that was written anew in the meantime has its
    // bytes elsewhere and keeps its entry.
    std::set<std::pair<std::uint32_t, std::uint64_t>> cut;
    for (const EntrySpot& spot : cutShort)
        cut.emplace(spot.pack, spot.offset);
    std::lock_guard<std::mutex> lock(indexMutex_);
    // The keys are gathered first, so that nothing is erased while the index is being walked.
    std::vector<std::string> keys;
    index_.forEachKey([&](const std::string& key) { keys.push_back(key); });
    for (const std::string& key : keys) {
        ChunkSpots spots;
        if (index_.find(key, spots) && cut.count({spots.bytes.pack, spots.bytes.offset})) {
            index_.erase(key);
            marks_.erase(key);
        }
    }
}

void FolderChunkStore::awaitBodyChecks() {
    checks_->awaitAll();
}

// Returns its argument so that the constructor's initialiser can use it: the folder has to exist
// before the packs in it are opened.
fs::path FolderChunkStore::madeFolder(const fs::path& folder) {
    makePrivateFolder(folder);
    return folder;
}

void FolderChunkStore::removeEmptyPacks() {
    std::error_code error;
    for (auto pack = packs_.begin(); pack != packs_.end();) {
        struct stat status {};
        // A pack whose file cannot be removed stays in the list. The erase returns the next pack,
        // which is why the loop advances only in the other branch.
        if (::fstat(pack->second->fd(), &status) == 0 && status.st_size == 0 && fs::remove(pack->second->path(), error))
            pack = packs_.erase(pack);
        else
            ++pack;
    }
    // Records files whose pack went.
    for (const auto& entry : fs::directory_iterator(folder_, error)) {
        // Strips the last extension to get the pack's path. The file counts as a records file only
        // when that pack's recordsPath leads back to the very same name, which leaves other files
        // alone.
        const std::string name = entry.path().filename().string();
        const fs::path pack = folder_ / name.substr(0, name.rfind('.'));
        if (entry.path() == PackFile::recordsPath(pack) && !packs_.count(PackFile::numberOf(pack)))
            fs::remove(entry.path(), error);
    }
}

// A fixed set of mutexes shared out by hash, so two keys may have the same one. A thread must
// therefore never lock a second key while it holds a first.
std::mutex& FolderChunkStore::lockOf(const std::string& key) const {
    return keyLocks_[std::hash<std::string>()(key) % keyLocks_.size()];
}

// Takes the next place in the newest pack and writes the parts there. They are asked for once pack
// and offset are known, so that an entry can name its own place. The size may exceed what the
// parts hold; the rest is then reserved. Returns the pack and where the parts begin.
std::pair<std::shared_ptr<PackFile>, std::uint64_t> FolderChunkStore::appendToNewest(const PartsAt& parts,
                                                                                    std::uint64_t size,
                                                                                    const Copied* copied) {
    std::lock_guard<std::mutex> lock(packsMutex_);
    // Tested before the entry is written, so the last entry of a pack may reach beyond the limit.
    if (!newest_ || end_ >= kPackLimit) {
        // A pack of its own for each run: a run never appends after what an
        // earlier one left, whole or not. Its name is durable before any
        // entry in it is answered.
        if (newest_)
            newest_->writeCopies();
        newest_ = std::make_shared<PackFile>(folder_, nextPack_++, true);
        {
            // The list has a lock of its own, so that readers looking up a pack do not wait for a
            // writer's disk access.
            std::lock_guard<std::mutex> listLock(packListMutex_);
            packs_[newest_->number()] = newest_;
        }
        end_ = 0;
        syncFolder(folder_);
    }
    const std::uint64_t at = end_;
    try {
        newest_->writeAt(parts(newest_->number(), at), at);
    } catch (const Poco::Exception&) {
        // The next entry begins here again (a full disk refuses many in a
        // row); when what was written cannot be cut off, in a new pack.
        struct stat status {};
        if (::fstat(newest_->fd(), &status) != 0 ||
            (static_cast<std::uint64_t>(status.st_size) > at && ::ftruncate(newest_->fd(), static_cast<off_t>(at)) != 0))
            newest_.reset();
        throw;
    }
    // Moved on only after the write succeeded, and by the full size, reserved bytes included. A
    // head of 20, a body of 100000 and the trailer of 4 put the next entry 100024 bytes further.
    end_ = at + size;
    // The caller could give the body's position only from the start of its own parts; adding the
    // offset makes it a position in the pack.
    if (copied)
        newest_->copyRecord(copied->kind, copied->key, copied->body, at + copied->bodyAt);
    return {newest_, at};
}

// Writes the head alone and leaves room for body and checksum. The Region fills that room without
// the packs' lock, so other entries can be appended while a large body is still arriving.
std::unique_ptr<FolderChunkStore::Region> FolderChunkStore::reserve(EntryKind kind, const std::string& key,
                                                                    std::uint64_t size) {
    const std::string head = entryHead(kind, key, size);
    const auto [pack, at] = appendToNewest([&](std::uint32_t, std::uint64_t) { return std::vector<std::string_view>{head}; },
                                           head.size() + size + kTrailerBytes);
    return std::make_unique<Region>(pack, at + head.size(), size);
}

// Appends a complete entry and returns where its body lies. The change is not durable yet: the
// pack is added to written, and the caller has to wait for its sync. Bytes entries are not copied,
// all other kinds are.
EntrySpot FolderChunkStore::appendEntry(EntryKind kind, const std::string& key, const std::string& body,
                                        Written& written) {
    const std::string head = entryHead(kind, key, body.size());
    const std::string trailer = entryTrailer(bodyChecksum(0, body.data(), body.size()));
    const Copied copied{kind, key, body, head.size()};
    const auto [pack, at] =
        appendToNewest([&](std::uint32_t, std::uint64_t) { return std::vector<std::string_view>{head, body, trailer}; },
                       head.size() + body.size() + trailer.size(), kind == EntryKind::Bytes ? nullptr : &copied);
    written.push_back(pack);
    return {pack->number(), at + head.size(), body.size()};
}

void FolderChunkStore::writeBytesAndRecord(const std::string& key, const DoubleChunk& chunk, std::string_view bytes,
                                           Written& written) {
    const std::string bytesHead = entryHead(EntryKind::Bytes, key, bytes.size());
    const std::string bytesTrailer = entryTrailer(bodyChecksum(0, bytes.data(), bytes.size()));
    const std::string text = recordText(keyOf(key), chunk);
    const std::uint64_t bytesEntry = bytesHead.size() + bytes.size() + bytesTrailer.size();
    // The record names where the bytes lie, known once the place is taken.
    std::string record = recordBody(EntrySpot{}, chunk.holders.size(), text);
    // The head needs the record's length before the bytes' place is known, so it is taken from a
    // record made with an empty spot. This holds as long as recordBody gives the same length for
    // every spot.
    const std::string recordHead = entryHead(EntryKind::Record, key, record.size());
    std::string recordTrailer;
    EntrySpot bytesSpot;
    const Copied copiedRecord{EntryKind::Record, key, record, bytesEntry + recordHead.size()};
    const auto [pack, at] = appendToNewest(
        [&](std::uint32_t number, std::uint64_t offset) {
            bytesSpot = {number, offset + bytesHead.size(), bytes.size()};
            record = recordBody(bytesSpot, chunk.holders.size(), text);
            recordTrailer = entryTrailer(bodyChecksum(0, record.data(), record.size()));
            // The parts are views, so record and its trailer are kept outside the callback; local
            // strings would be gone before they are written.
            return std::vector<std::string_view>{bytesHead, bytes, bytesTrailer, recordHead, record, recordTrailer};
        },
        bytesEntry + recordHead.size() + record.size() + kTrailerBytes,
        &copiedRecord);
    written.push_back(pack);
    // With the write at 1000, a bytes head of 30, 500 bytes and a trailer of 4, the bytes lie at
    // 1030 and the record's head at 1534. A record head of 30 then puts its body at 1564.
    noteRecord(key, chunk, bytesSpot, {pack->number(), at + bytesEntry + recordHead.size(), record.size()});
}

// Null for an unknown number. The caller's pointer keeps the pack usable after the list's lock is
// released.
std::shared_ptr<PackFile> FolderChunkStore::pack(std::uint32_t number) const {
    std::lock_guard<std::mutex> lock(packListMutex_);
    const auto found = packs_.find(number);
    return found == packs_.end() ? nullptr : found->second;
}

// The checks are asked after the index's lock is released, since their callback dropCutShort takes
// that same lock.
bool FolderChunkStore::locate(const std::string& key, ChunkSpots& spots) const {
    {
        std::lock_guard<std::mutex> lock(indexMutex_);
        if (!index_.find(key, spots))
            return false;
    }
    // Bytes cut short count as none: a PUT writes them anew.
    return checks_->whole(spots.bytes);
}

// The caller must hold the key's lock. False means that the chunk is not held; a chunk that is
// held but whose record cannot be read throws instead, so it is not mistaken for a new one.
bool FolderChunkStore::heldWithMarks(const std::string& key, Held& held) {
    if (!locate(key, held.spots))
        return false;
    {
        std::lock_guard<std::mutex> lock(indexMutex_);
        const auto marks = marks_.find(key);
        if (marks != marks_.end()) {
            held.marks = marks->second;
            return true;
        }
    }
    // Only the holder of the key's lock changes its entry meanwhile.
    DoubleChunk chunk;
    // The plain pointer outlives the temporary shared one because packs_ keeps the pack: packs
    // leave that list only in the constructor's removeEmptyPacks.
    if (!readChunk([this](std::uint32_t number) { return pack(number).get(); }, held.spots, false, chunk))
        throw Poco::FileException("unreadable record", key);
    held.marks = std::make_shared<HolderMarks>(chunk.holders);
    std::lock_guard<std::mutex> lock(indexMutex_);
    // The list and held share one object, so a later writeHolderChange updates the remembered
    // marks too and the next request need not read the record.
    marks_[key] = held.marks;
    return true;
}

void FolderChunkStore::writeRecord(const std::string& key, const DoubleChunk& chunk, const EntrySpot& bytes,
                                   Written& written) {
    const EntrySpot spot =
        appendEntry(EntryKind::Record, key, recordBody(bytes, chunk.holders.size(), recordText(keyOf(key), chunk)),
                    written);
    noteRecord(key, chunk, bytes, spot);
}

void FolderChunkStore::noteRecord(const std::string& key, const DoubleChunk& chunk, const EntrySpot& bytes,
                                  const EntrySpot& record) {
    std::lock_guard<std::mutex> lock(indexMutex_);
    // A full record brings its own holders, so the remembered marks no longer fit and are read
    // again when needed. A record without holders means that the chunk is gone: it stays in the
    // pack, but the key leaves the index.
    marks_.erase(key);
    if (chunk.holders.empty())
        index_.erase(key);
    else
        index_.set(key, ChunkSpots{bytes, record, EntryKind::Record});
}

void FolderChunkStore::writeHolderChange(const std::string& key, Held& held, bool added, const std::string& owner,
                                         const std::string& signature, Written& written) {
    // What came before may still wait for its sync round.
    for (const std::uint32_t number : {held.spots.bytes.pack, held.spots.record.pack})
        if (auto before = pack(number))
            written.push_back(std::move(before));
    // The change points back to the entry it follows and tells how many holders remain: from 2,
    // adding gives 3 and removing gives 1. The pair must be absent before an add and present
    // before a removal, or the count would be wrong.
    HolderChange change{held.spots.bytes, held.spots.record, held.spots.recordKind,
                        added ? held.marks->size() + 1 : held.marks->size() - 1, added, owner, signature};
    const EntrySpot spot = appendEntry(EntryKind::HolderChange, key, holderChangeBody(change), written);
    // The marks follow once the entry is written; a failed append throws before this and leaves
    // them as they were.
    if (added)
        held.marks->add(owner, signature);
    else
        held.marks->remove(owner, signature);
    std::lock_guard<std::mutex> lock(indexMutex_);
    if (change.holdersAfter == 0) {
        index_.erase(key);
        marks_.erase(key);
        return;
    }
    // Only the record's place moves to the new change. The bytes stay where the first PUT wrote
    // them.
    held.spots.record = spot;
    held.spots.recordKind = EntryKind::HolderChange;
    index_.set(key, held.spots);
}

void FolderChunkStore::writeChunk(const std::string& key, const DoubleChunk& chunk, Written& written) {
    std::lock_guard<std::mutex> lock(lockOf(key));
    writeBytesAndRecord(key, chunk, chunk.bytes, written);
}

std::unique_ptr<StagedBytes> FolderChunkStore::stage(const Key& key, std::size_t size) {
    // A body of 65536 bytes still waits in memory for its record; one byte more and it goes to a
    // pack or is dropped.
    if (size <= kBodyWrittenWhole)
        return std::make_unique<HeldBody>(size);
    // No key lock is held here, so the answer can change before the body is complete; writeHeld
    // looks again under the lock.
    ChunkSpots spots;
    if (locate(keyText(key), spots))
        return std::make_unique<DroppedBytes>();
    // The entry's key stays empty: the record names it.
    return reserve(EntryKind::Bytes, std::string(), size);
}

void FolderChunkStore::hold(const Key& key, DoubleChunk chunk, std::unique_ptr<StagedBytes> staged) {
    const std::string text = keyText(key);
    // writeHeld has released the key's lock before the wait begins, so other requests for this
    // chunk can write meanwhile and share a sync.
    rounds_.await(text, writeHeld(text, std::move(chunk), std::move(staged)));
}

void FolderChunkStore::holdThen(const Key& key, DoubleChunk chunk, std::unique_ptr<StagedBytes> staged,
                                const Then& then) {
    const std::string text = keyText(key);
    // The write comes first: if it throws, then() is never called and nothing is handed over.
    Written written = writeHeld(text, std::move(chunk), std::move(staged));
    rounds_.handOver(text, std::move(written), then());
}

FolderChunkStore::Written FolderChunkStore::writeHeld(const std::string& text, DoubleChunk chunk,
                                                      std::unique_ptr<StagedBytes> staged) {
    Written written;
    std::optional<EntrySpot> bytes;
    // The kind of staged body tells where the bytes are: a Region has them in a pack, a HeldBody
    // in memory, and without a staged body they are in the chunk itself. The Region is finished
    // before the key's lock is taken.
    if (auto* region = dynamic_cast<Region*>(staged.get())) {
        bytes = region->finish();
        written.push_back(region->pack());
    }
    const auto* const whole = dynamic_cast<const HeldBody*>(staged.get());
    // Staged, but neither in a pack nor in memory: the body was thrown away because the chunk was
    // held at that time.
    const bool dropped = staged && !bytes && !whole;
    {
        std::lock_guard<std::mutex> lock(lockOf(text));
        if (Held held; heldWithMarks(text, held)) {
            // Written once: the first PUT's bytes and record stay.
            if (held.marks->holds(chunk.owner, chunk.signature)) {
                // Nothing new is written for a repeated PUT, but the first one may not be synced
                // yet, and this answer must not promise more than the disk holds.
                for (const std::uint32_t number : {held.spots.bytes.pack, held.spots.record.pack})
                    if (auto before = pack(number))
                        written.push_back(std::move(before));
            } else {
                // Another holder costs just a small entry. If two PUTs of a new large chunk arrive
                // together, both write their bytes; the second to get here adds its holder, and
                // its own bytes stay unreferenced.
                writeHolderChange(text, held, true, chunk.owner, chunk.signature, written);
            }
        } else {
            // The last holder left between stage and here, so no copy of the bytes is left to
            // write a record for.
            if (dropped)
                throw Poco::FileException("the chunk was released while its body arrived", text);
            chunk.holders.emplace(chunk.owner, chunk.signature);
            if (bytes)
                writeRecord(text, chunk, *bytes, written);
            else
                writeBytesAndRecord(text, chunk, whole ? whole->bytes() : chunk.bytes, written);
        }
    }
    return written;
}

bool FolderChunkStore::readBytes(const Key& key, const std::function<void(std::size_t size)>& begin,
                                 const std::function<void(const char* data, std::size_t size)>& block) const {
    ChunkSpots spots;
    // No key lock is needed: a release or a new PUT appends and leaves these bytes in place.
    if (!locate(keyText(key), spots))
        return false;
    const std::shared_ptr<PackFile> file = pack(spots.bytes.pack);
    if (!file)
        return false;
    begin(static_cast<std::size_t>(spots.bytes.size));
    // Lent at most kLargest bytes, so memory stays bounded for a chunk of any size. A chunk 10
    // bytes longer than that comes as two blocks, the last of 10 bytes.
    TransferBlock buffer(static_cast<std::size_t>(std::min<std::uint64_t>(spots.bytes.size, TransferBlock::kLargest)));
    for (std::uint64_t done = 0; done < spots.bytes.size;) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), spots.bytes.size - done));
        // The size has been announced by now, so returning false would pass for an absent chunk; a
        // failed read throws instead.
        if (!file->readAt(buffer.data(), size, spots.bytes.offset + done))
            throw Poco::FileException("cannot read", file->path().string());
        block(buffer.data(), size);
        done += size;
    }
    return true;
}

DoubleChunkStore::Release FolderChunkStore::release(const Key& key, const std::string& owner,
                                                    const std::string& signature) {
    const std::string text = keyText(key);
    Written written;
    Release result = Release::Absent;
    {
        std::lock_guard<std::mutex> lock(lockOf(text));
        Held held;
        if (!heldWithMarks(text, held))
            return Release::Absent;
        if (!held.marks->holdsOwner(owner))
            return Release::NotHolder;
        result = Release::Released;
        // The owner has another hold but not this one: it counts as released already, and nothing
        // is written or waited for.
        if (!held.marks->holds(owner, signature))
            return result;
        writeHolderChange(text, held, false, owner, signature, written);
    }
    // Waits outside the key's lock, but before the caller can answer.
    rounds_.await(text, written);
    return result;
}

// Writes the chunk anew with the holders it is given. One without holders counts as gone, since
// noteRecord then takes its key out of the index.
void FolderChunkStore::put(const Key& key, const DoubleChunk& chunk) {
    const std::string text = keyText(key);
    Written written;
    writeChunk(text, chunk, written);
    rounds_.await(text, written);
}

std::shared_ptr<const DoubleChunk> FolderChunkStore::find(const Key& key) const {
    auto chunk = std::make_shared<DoubleChunk>();
    ChunkSpots spots;
    // An unreadable chunk gives null here just like an absent one.
    if (!locate(keyText(key), spots) ||
        !readChunk([this](std::uint32_t number) { return pack(number).get(); }, spots, true, *chunk))
        return nullptr;
    return chunk;
}

bool FolderChunkStore::contains(const Key& key) const {
    ChunkSpots spots;
    return locate(keyText(key), spots);
}

bool FolderChunkStore::drop(const Key& key) {
    const std::string text = keyText(key);
    Written written;
    {
        std::lock_guard<std::mutex> lock(lockOf(text));
        ChunkSpots spots;
        if (!locate(text, spots))
            return false;
        // A record without holders makes the chunk gone in the index and, by its place after the
        // former record, for later runs too. The bytes stay in the pack.
        writeRecord(text, DoubleChunk(), spots.bytes, written);
    }
    rounds_.await(text, written);
    return true;
}

bool FolderChunkStore::corrupt(const Key& key) {
    const std::shared_ptr<const DoubleChunk> kept = find(key);
    if (!kept || kept->bytes.empty())
        return false;
    DoubleChunk corrupted = *kept;
    corrupted.bytes[corrupted.bytes.size() / 2] ^= 0x5a;
    // Appended as a new entry whose checksum is made over the changed bytes, so the check of
    // bodies at the next start still finds it whole. The holders are kept.
    put(key, corrupted);
    return true;
}

std::size_t FolderChunkStore::size() const {
    std::lock_guard<std::mutex> lock(indexMutex_);
    return index_.size();
}

void FolderChunkStore::forEach(const std::function<void(const Key&, const DoubleChunk&)>& visit) const {
    // The keys are copied first, and the visitor runs without any lock, so it may use the store.
    // Chunks released meanwhile are skipped, and ones added meanwhile are not visited.
    std::vector<std::string> keys;
    {
        std::lock_guard<std::mutex> lock(indexMutex_);
        index_.forEachKey([&](const std::string& key) { keys.push_back(key); });
    }
    for (const std::string& key : keys)
        if (const auto chunk = find(keyOf(key)))
            visit(keyOf(key), *chunk);
}

void FolderChunkStore::adoptFormerChunk(const Json::Value& record, Written& written, std::vector<fs::path>& former) {
    const Key key = recordKey(record);
    DoubleChunk chunk;
    readRecordDocument(record, chunk);
    bool found = false;
    chunk.bytes = readWholeFile(folder_ / fileName(key), found);
    if (found)
        writeChunk(keyText(key), chunk, written);
    // Listed even when the bytes were missing, as removing an absent file does no harm. The
    // removal itself waits for finishAdopting.
    former.push_back(folder_ / fileName(key));
}

void FolderChunkStore::finishAdopting(const Written& written, const std::vector<fs::path>& former) {
    // The new entries must be durable before the old files go; otherwise a crash in between could
    // lose both.
    if (!written.empty())
        rounds_.await("former layout", written);
    std::error_code ignored;
    for (const fs::path& path : former)
        fs::remove(path, ignored);
}

void FolderChunkStore::adoptFormerFiles() {
    Written written;
    std::vector<fs::path> former;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        if (entry.path().extension() == kStagedExtension) {
            former.push_back(entry.path()); // staged by a run that ended before renaming it
            continue;
        }
        bool found = false;
        Json::Value record;
        // Passes over packs and other files, and over a record that cannot be parsed, which stays
        // in the folder untouched.
        if (entry.path().extension() != kRecordExtension ||
            !parseDocument(readWholeFile(entry.path(), found), record))
            continue;
        adoptFormerChunk(record, written, former);
        former.push_back(entry.path());
    }
    finishAdopting(written, former);
}

// For a state file that lists the chunks itself: the entries come from the caller, while the bytes
// are still read from the chunk folder.
void FolderChunkStore::adoptListedChunks(const Json::Value& entries) {
    Written written;
    std::vector<fs::path> former;
    for (const Json::Value& entry : entries)
        adoptFormerChunk(entry, written, former);
    finishAdopting(written, former);
}

void forEachChunkInFolder(const fs::path& dataFolder,
                          const std::function<void(const DoubleChunkStore::Key&, const DoubleChunk&)>& visit) {
    // Reads the folder without making a store, so no former file is adopted and no pack is begun.
    const Packs packs = openPacks(dataFolder / "chunks");
    const auto packOf = [&](std::uint32_t number) {
        const auto found = packs.find(number);
        return found == packs.end() ? nullptr : found->second.get();
    };
    for (const auto& [key, spots] : heldChunks(packs)) {
        DoubleChunk chunk;
        // A chunk that cannot be read in full is passed over, and the visit goes on with the
        // others.
        if (readChunk(packOf, spots, true, chunk))
            visit(keyOf(key), chunk);
    }
}

} // namespace zarv::test
