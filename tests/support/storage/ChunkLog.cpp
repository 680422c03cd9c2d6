/*
 * Frames keyed bodies as checksummed entries, writes and reads them at given offsets of pack
 * files, and rebuilds from those files which chunks are held. An entry is entryHead, a body and
 * entryTrailer; copyRecord batches copies of records and holder changes for the file beside the
 * pack. On a start, openPacks feeds readRecordEntries, which takes the copies first and then the
 * rest of each pack. recordedChunks folds that stream into a map where a later entry replaces an
 * earlier one, and heldChunks then drops keys whose bytes fail their checksum.
 */
#include "ChunkLog.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/uio.h>
#include <thread>
#include <tuple>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <isa-l/crc.h>

namespace zarv::test {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMagic = 0x45525a56; // "VZRE" on disk
// The fields lie at 0 (magic), 4 (kind), 8 (key length) and 12 (body length, 8 bytes), which ends
// at 20; the head's own CRC follows there, outside what it covers.
constexpr std::size_t kChecked = 20;         // magic, kind, padding, key length, body length
constexpr std::size_t kHeadSize = kChecked + 4;
constexpr std::size_t kTrailerSize = 4;
// A key longer than this is no key of ours: the head is garbage.
constexpr std::uint32_t kLongestKey = 4096;
constexpr std::size_t kUsualKey = 128;
constexpr std::size_t kCheckingThreads = 8;
const std::string kPackPrefix = "pack-";
const std::string kRecordsSuffix = ".records";
// Copies are written a block at a time: a kill loses at most the block not
// yet written, which the start then reads from the pack.
constexpr std::size_t kCopiesWrittenAt = 64 * 1024;
constexpr std::size_t kRecordPrefix = 24; // bytes' pack, holder count, bytes' offset and size

// The caller has already sized the string to hold the field. memcpy is used because fields lie
// unaligned, such as the 8-byte body length at 12; the bytes are in the host's order.
template <typename T> void putField(std::string& out, std::size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}

template <typename T> T field(const char* in, std::size_t at) {
    T value;
    std::memcpy(&value, in + at, sizeof value);
    return value;
}

// zlib's CRC-32, taken with the carry-less multiply where the processor has it.
std::uint32_t checksum(std::uint32_t running, const char* data, std::size_t size) {
    return crc32_gzip_refl(running, reinterpret_cast<const unsigned char*>(data), size);
}

} // namespace

// Reads errno, so it has to be called before anything else can change it.
std::string failedFile(const fs::path& path) {
    return path.string() + " (" + std::strerror(errno) + ")";
}

// O_EXCL makes an existing pack an error, while a leftover records file is just emptied, since its
// copies belong to no entry of the new pack. A pack opened for reading keeps copies_ at -1, which
// turns copyRecord and writeCopies into no-ops.
PackFile::PackFile(const fs::path& folder, std::uint32_t number, bool create)
    : path_(folder / fileName(number)), number_(number),
      fd_(::open(path_.c_str(), create ? O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC : O_RDONLY | O_CLOEXEC, 0600)) {
    if (fd_ < 0)
        throw Poco::FileException(create ? "cannot make the pack" : "cannot open the pack", failedFile(path_));
    // Without its records file (none could be made) a start reads the whole pack.
    if (create)
        copies_ = ::open(recordsPath(path_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

PackFile::~PackFile() {
    ::close(fd_);
    // The copies go to a descriptor of their own, so the pack's being closed already does not
    // matter here.
    writeCopies();
    if (copies_ >= 0)
        ::close(copies_);
}

fs::path PackFile::recordsPath(const fs::path& pack) {
    return pack.string() + kRecordsSuffix;
}

// Wraps the original body in an entry whose body starts with the 8-byte pack offset: a 100-byte
// body gives a copy with body length 108. The checksum runs over the offset and then the body, as
// if they were one piece.
void PackFile::copyRecord(EntryKind kind, const std::string& key, std::string_view body, std::uint64_t bodyOffset) {
    if (copies_ < 0)
        return;
    std::string offset(8, '\0');
    putField(offset, 0, bodyOffset);
    pendingCopies_ += entryHead(kind, key, offset.size() + body.size());
    pendingCopies_ += offset;
    pendingCopies_ += body;
    pendingCopies_ += entryTrailer(checksum(checksum(0, offset.data(), offset.size()), body.data(), body.size()));
    if (pendingCopies_.size() >= kCopiesWrittenAt)
        writeCopies();
}

void PackFile::writeCopies() {
    if (copies_ < 0 || pendingCopies_.empty())
        return;
    // A short write is not carried on, unlike in writeAt: the reader stops at the torn copy and
    // takes what follows from the pack, so nothing is lost but time.
    if (::pwrite(copies_, pendingCopies_.data(), pendingCopies_.size(), static_cast<off_t>(copiesEnd_)) !=
        static_cast<ssize_t>(pendingCopies_.size())) {
        // Later copies would follow a gap: the start reads the rest from the pack.
        ::close(copies_);
        // Makes later calls return at once and keeps the destructor from closing the descriptor
        // twice.
        copies_ = -1;
    }
    copiesEnd_ += pendingCopies_.size();
    pendingCopies_.clear();
}

// A short write is continued from where it stopped. The offset is explicit and the descriptor's
// file position stays unused, so writes to separate ranges do not disturb each other.
void PackFile::writeAt(const char* data, std::size_t size, std::uint64_t offset) const {
    for (std::size_t done = 0; done < size;) {
        const ssize_t written = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(offset + done));
        if (written <= 0)
            throw Poco::FileException("cannot write", failedFile(path_));
        done += static_cast<std::size_t>(written);
    }
}

void PackFile::writeAt(const std::vector<std::string_view>& parts, std::uint64_t offset) const {
    std::vector<iovec> pending;
    // Empty parts are left out because one remaining at the end would make pwritev return 0, which
    // the loop below takes for a failure.
    for (const std::string_view part : parts)
        if (!part.empty())
            pending.push_back({const_cast<char*>(part.data()), part.size()});
    std::size_t next = 0;
    while (next < pending.size()) {
        // One call takes at most IOV_MAX parts; the loop sends the others in further calls.
        const ssize_t written =
            ::pwritev(fd_, pending.data() + next, static_cast<int>(std::min<std::size_t>(pending.size() - next, IOV_MAX)),
                      static_cast<off_t>(offset));
        if (written <= 0)
            throw Poco::FileException("cannot write", failedFile(path_));
        offset += static_cast<std::uint64_t>(written);
        // Steps over what was written, which may end inside a part. With parts of 24, 80 and 100
        // bytes and 90 written, the first is done, the second has 66 bytes taken and 14 left, and
        // the next call starts there.
        for (auto done = static_cast<std::size_t>(written); done > 0;) {
            iovec& part = pending[next];
            const std::size_t taken = std::min(done, part.iov_len);
            part.iov_base = static_cast<char*>(part.iov_base) + taken;
            part.iov_len -= taken;
            done -= taken;
            if (part.iov_len == 0)
                ++next;
        }
    }
}

bool PackFile::readAt(char* data, std::size_t size, std::uint64_t offset) const {
    for (std::size_t done = 0; done < size;) {
        const ssize_t got = ::pread(fd_, data + done, size - done, static_cast<off_t>(offset + done));
        // End of file and a read error look the same to the caller; the buffer may be partly
        // filled by then.
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

std::string PackFile::fileName(std::uint32_t number) {
    return kPackPrefix + std::to_string(number);
}

// At most nine digits are accepted, so the largest number, 999999999, fits 32 bits without an
// overflow check. The digit test also turns away "pack-3.records", so a records file is not opened
// as a pack. As 0 means no pack, a file "pack-0" is passed over.
std::uint32_t PackFile::numberOf(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.rfind(kPackPrefix, 0) != 0 || name.size() == kPackPrefix.size() || name.size() > kPackPrefix.size() + 9)
        return 0;
    std::uint32_t number = 0;
    for (std::size_t i = kPackPrefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        number = number * 10 + static_cast<std::uint32_t>(name[i] - '0');
    }
    return number;
}

// The CRC runs over the first 20 bytes, zero padding included, and then the key, so a wrong key
// length or body length is caught before the body is looked at. A key of 80 bytes gives 104 bytes
// in all.
std::string entryHead(EntryKind kind, const std::string& key, std::uint64_t bodySize) {
    std::string head(kHeadSize, '\0');
    putField(head, 0, kMagic);
    head[4] = static_cast<char>(kind);
    putField(head, 8, static_cast<std::uint32_t>(key.size()));
    putField(head, 12, bodySize);
    putField(head, kChecked, checksum(checksum(0, head.data(), kChecked), key.data(), key.size()));
    return head + key;
}

std::string entryTrailer(std::uint32_t checksumOfBody) {
    std::string trailer(kTrailerSize, '\0');
    putField(trailer, 0, checksumOfBody);
    return trailer;
}

// Start with 0 and pass each result into the next call: a body summed in pieces gives the same
// value as one summed whole.
std::uint32_t bodyChecksum(std::uint32_t running, const char* data, std::size_t size) {
    return checksum(running, data, size);
}

// Sums the body a block at a time and compares it with the four bytes after it. An empty block
// would make the loop stand still. A pack that ends too early gives false, as a wrong sum does.
bool bytesEntryHolds(const PackFile& pack, const EntrySpot& spot, std::vector<char>& block) {
    std::uint32_t sum = 0;
    for (std::uint64_t done = 0; done < spot.size;) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), spot.size - done));
        if (!pack.readAt(block.data(), size, spot.offset + done))
            return false;
        sum = checksum(sum, block.data(), size);
        done += size;
    }
    char trailer[kTrailerSize];
    return pack.readAt(trailer, kTrailerSize, spot.offset + spot.size) && field<std::uint32_t>(trailer, 0) == sum;
}

namespace {

constexpr std::size_t kChangePrefix = 56; // bytes (20), previous (20), previous kind, added, owner length, holders

} // namespace

std::string recordBody(const EntrySpot& bytes, std::size_t holders, const std::string& text) {
    std::string body(kRecordPrefix, '\0');
    putField(body, 0, bytes.pack);
    putField(body, 4, static_cast<std::uint32_t>(holders));
    putField(body, 8, bytes.offset);
    putField(body, 16, bytes.size);
    return body + text;
}

// The outputs are left untouched when this returns false. The text has no length of its own: it is
// whatever follows the 24-byte prefix, possibly nothing.
bool readRecordBody(const std::string& body, EntrySpot& bytes, std::size_t& holders, std::string& text) {
    if (body.size() < kRecordPrefix)
        return false;
    bytes.pack = field<std::uint32_t>(body.data(), 0);
    holders = field<std::uint32_t>(body.data(), 4);
    bytes.offset = field<std::uint64_t>(body.data(), 8);
    bytes.size = field<std::uint64_t>(body.data(), 16);
    text = body.substr(kRecordPrefix);
    return true;
}

namespace {

// Packs the three fields into 20 bytes, at 0, 4 and 12, one by one, because the struct itself may
// have padding between them. spotAt has to read the same places.
void putSpot(std::string& out, std::size_t at, const EntrySpot& spot) {
    putField(out, at, spot.pack);
    putField(out, at + 4, spot.offset);
    putField(out, at + 12, spot.size);
}

EntrySpot spotAt(const char* in, std::size_t at) {
    return {field<std::uint32_t>(in, at), field<std::uint64_t>(in, at + 4), field<std::uint64_t>(in, at + 12)};
}

} // namespace

// Bytes 42 and 43 stay zero. The owner's length is stored but not the signature's, which runs to
// the end of the body, so no further field can be put after it.
std::string holderChangeBody(const HolderChange& change) {
    std::string body(kChangePrefix, '\0');
    putSpot(body, 0, change.bytes);
    putSpot(body, 20, change.previous);
    body[40] = static_cast<char>(change.previousKind);
    body[41] = change.added ? 1 : 0;
    putField(body, 44, static_cast<std::uint32_t>(change.owner.size()));
    putField(body, 48, static_cast<std::uint64_t>(change.holdersAfter));
    return body + change.owner + change.signature;
}

bool readHolderChangeBody(const std::string& body, HolderChange& change) {
    if (body.size() < kChangePrefix)
        return false;
    const auto ownerSize = field<std::uint32_t>(body.data(), 44);
    // The subtraction cannot wrap, as the size was checked above. A body of 100 bytes leaves at
    // most 44 for the owner; a longer claim is refused before the change is touched.
    if (ownerSize > body.size() - kChangePrefix)
        return false;
    change.bytes = spotAt(body.data(), 0);
    change.previous = spotAt(body.data(), 20);
    change.previousKind = static_cast<EntryKind>(body[40]);
    change.added = body[41] != 0;
    change.holdersAfter = static_cast<std::size_t>(field<std::uint64_t>(body.data(), 48));
    change.owner = body.substr(kChangePrefix, ownerSize);
    change.signature = body.substr(kChangePrefix + ownerSize);
    return true;
}

// A folder that cannot be opened gives no packs, while a pack that cannot be opened throws from
// its constructor. The map orders packs by number, and the readers below depend on that for
// finding the latest entry.
Packs openPacks(const fs::path& folder) {
    Packs packs;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (const std::uint32_t number = PackFile::numberOf(entry.path()))
            packs[number] = std::make_shared<PackFile>(folder, number, false);
    return packs;
}

namespace {

// Hands out the copies kept beside the pack, as the pack's own entries;
// where the pack's entries after the last of them begin.
std::uint64_t readRecordCopies(const PackFile& pack, std::uint64_t packEnd,
                               const std::function<void(EntryKind kind, const std::string& key,
                                                        const std::string& body, const EntrySpot& spot)>& visit) {
    const int fd = ::open(PackFile::recordsPath(pack.path()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::uint64_t covered = 0;
    std::string buffer, key, body;
    std::size_t at = 0;
    bool ended = false;
    // At least `size` bytes from `at` in the buffer, read on in large blocks.
    const auto have = [&](std::size_t size) {
        // Drops the bytes already used before reading on, so the buffer holds little more than one
        // block and the entry at hand. A read error counts as the end of the copies.
        while (buffer.size() - at < size && !ended) {
            buffer.erase(0, at);
            at = 0;
            const std::size_t before = buffer.size();
            buffer.resize(before + std::max<std::size_t>(size, 1 << 20));
            const ssize_t got = ::read(fd, buffer.data() + before, buffer.size() - before);
            buffer.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
            ended = got <= 0;
        }
        return buffer.size() - at >= size;
    };
    while (have(kHeadSize)) {
        const char* head = buffer.data() + at;
        const auto keySize = field<std::uint32_t>(head, 8);
        const auto bodySize = field<std::uint64_t>(head, 12);
        // The lengths are not yet covered by a verified checksum, so they are bounded before being
        // used to size the buffer. A copy's body has at least the 8 bytes of its offset.
        if (field<std::uint32_t>(head, 0) != kMagic || keySize > kLongestKey || bodySize < 8 ||
            bodySize > packEnd || !have(kHeadSize + keySize + bodySize + kTrailerSize))
            break;
        // The call to have may have moved or reallocated the buffer, so the old pointer is no
        // longer valid.
        head = buffer.data() + at;
        if (checksum(checksum(0, head, kChecked), head + kHeadSize, keySize) != field<std::uint32_t>(head, kChecked))
            break;
        const char* copied = head + kHeadSize + keySize;
        if (checksum(0, copied, bodySize) != field<std::uint32_t>(copied, bodySize))
            break;
        const EntrySpot spot{pack.number(), field<std::uint64_t>(copied, 0), bodySize - 8};
        // Copies must go forward through the pack and point at entries that lie wholly inside it;
        // otherwise the pack itself is read from here on.
        if (spot.offset < covered || spot.offset + spot.size + kTrailerSize > packEnd)
            break;
        key.assign(head + kHeadSize, keySize);
        body.assign(copied + 8, spot.size);
        visit(static_cast<EntryKind>(head[4]), key, body, spot);
        // The end of the original entry, trailer included, which is where the next head in the
        // pack begins.
        covered = spot.offset + spot.size + kTrailerSize;
        at += kHeadSize + keySize + bodySize + kTrailerSize;
    }
    ::close(fd);
    return covered;
}

} // namespace

void readRecordEntries(const Packs& packs,
                       const std::function<void(EntryKind kind, const std::string& key, const std::string& body,
                                                const EntrySpot& spot)>& visit) {
    for (const auto& [number, pack] : packs) {
        struct stat status {};
        if (::fstat(pack->fd(), &status) != 0)
            continue;
        const auto end = static_cast<std::uint64_t>(status.st_size);
        std::string key, body;
        // A head with a key of usual length comes in one read.
        char window[kHeadSize + kUsualKey];
        // With no usable copies this starts at 0; otherwise it starts at an entry boundary, so no
        // entry is handed out twice.
        for (std::uint64_t at = readRecordCopies(*pack, end, visit); at + kHeadSize <= end;) {
            const auto windowSize = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof window, end - at));
            if (!pack->readAt(window, windowSize, at) || field<std::uint32_t>(window, 0) != kMagic)
                break;
            const char* head = window;
            const auto keySize = field<std::uint32_t>(head, 8);
            const auto bodySize = field<std::uint64_t>(head, 12);
            if (keySize > kLongestKey || bodySize > end)
                break;
            if (kHeadSize + keySize <= windowSize)
                key.assign(window + kHeadSize, keySize);
            else if (key.resize(keySize); !pack->readAt(key.data(), keySize, at + kHeadSize))
                break;
            if (checksum(checksum(0, head, kChecked), key.data(), keySize) != field<std::uint32_t>(head, kChecked))
                break;
            const EntrySpot spot{number, at + kHeadSize + keySize, bodySize};
            // Moves on before the body is checked, so each continue below goes to the next entry
            // and a damaged body does not end the pack. With a head at 0, a key of 80 and a body
            // of 100, the body lies at 104 and the next head at 208.
            at = spot.offset + bodySize + kTrailerSize;
            if (at > end)
                break;
            const auto kind = static_cast<EntryKind>(head[4]);
            if (kind != EntryKind::Record && kind != EntryKind::HolderChange)
                continue;
            // The body and its checksum in one read.
            body.resize(static_cast<std::size_t>(bodySize) + kTrailerSize);
            if (!pack->readAt(body.data(), body.size(), spot.offset))
                continue;
            const std::uint32_t stored = field<std::uint32_t>(body.data(), body.size() - kTrailerSize);
            body.resize(static_cast<std::size_t>(bodySize));
            if (checksum(0, body.data(), body.size()) == stored)
                visit(kind, key, body, spot);
        }
    }
}

// Relies on the entries coming in order: each one replaces what its key held before. A count of 0
// holders removes the key, and so does a body that cannot be read, rather than leaving an older
// state in place.
std::unordered_map<std::string, ChunkSpots> recordedChunks(const Packs& packs) {
    std::unordered_map<std::string, ChunkSpots> held;
    readRecordEntries(packs, [&](EntryKind kind, const std::string& key, const std::string& body,
                                 const EntrySpot& spot) {
        ChunkSpots spots{{}, spot, kind};
        std::size_t holders = 0;
        bool read = false;
        if (kind == EntryKind::Record) {
            std::string text;
            read = readRecordBody(body, spots.bytes, holders, text);
        } else {
            HolderChange change;
            read = readHolderChangeBody(body, change);
            spots.bytes = change.bytes;
            holders = change.holdersAfter;
        }
        if (!read || holders == 0)
            held.erase(key);
        else
            held[key] = spots;
    });
    return held;
}

std::unordered_map<std::string, ChunkSpots> heldChunks(const Packs& packs) {
    std::unordered_map<std::string, ChunkSpots> held = recordedChunks(packs);
    // In the packs' order, each of a few threads through one block of its own
    // over a stretch of them: the reads run ahead of the disk.
    std::vector<std::pair<EntrySpot, const std::string*>> order;
    order.reserve(held.size());
    for (const auto& [key, spots] : held)
        order.emplace_back(spots.bytes, &key);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.pack, a.first.offset) < std::tie(b.first.pack, b.first.offset);
    });
    // One char per chunk, not vector<bool>, whose packed bits the threads could not set side by
    // side without a race.
    std::vector<char> whole(order.size(), 1);
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kCheckingThreads);
    // Rounded up so that the stretches cover everything: 10 chunks on 4 threads give 3 each,
    // starting at 0, 3, 6 and 9. With no chunks the stretch is 0, but the loop below does not run.
    const std::size_t stretch = (order.size() + threads - 1) / threads;
    std::vector<std::thread> checkers;
    for (std::size_t first = 0; first < order.size(); first += stretch)
        checkers.emplace_back([&, first] {
            std::vector<char> block(256 * 1024);
            for (std::size_t i = first; i < std::min(order.size(), first + stretch); ++i) {
                const auto pack = packs.find(order[i].first.pack);
                whole[i] = pack != packs.end() && bytesEntryHolds(*pack->second, order[i].first, block);
            }
        });
    for (std::thread& checker : checkers)
        checker.join();
    // The keys are copied before any erase, as erasing an entry destroys the key that order points
    // to.
    std::vector<std::string> cutShort;
    for (std::size_t i = 0; i < order.size(); ++i)
        if (!whole[i])
            cutShort.push_back(*order[i].second);
    for (const std::string& key : cutShort)
        held.erase(key);
    return held;
}

} // namespace zarv::test
