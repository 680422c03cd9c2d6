/*
 * Turns a slice of an open file into a chunk: digested, deflated, then encrypted with the start of
 * its SHA-1 as initialisation vector. make chooses between a recently made chunk, a buffer leased
 * from the budget, and a staging file when the budget has no room. In memory one read is enough,
 * as the deflated bytes wait in the lease until the digest is complete; the staged path encrypts
 * block by block, so it must read once for the digest and again for the data. Buffers and OpenSSL
 * contexts belong to the thread, the finished bytes to the MadeChunk.
 */
#include "fileprocessor/filechunker/ChunkMaker.h"

#include "fileprocessor/filechunker/ChunkCipher.h"
#include "fileprocessor/filechunker/ChunkDeflater.h"
#include "fileprocessor/filechunker/RecentChunks.h"
#include "utils/ExclusiveTemporaryFile.h"
#include "utils/Folders.h"
#include "utils/Logging.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/MemoryStream.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <stdexcept>
#include <unistd.h>

namespace zarv {

namespace {

constexpr std::size_t kBlockSize = ChunkDeflater::kBlockSize;
// Bytes read at once from the file; a look at a cancel between every few.
constexpr std::size_t kReadSize = 128 * 1024;
// With reads of 128 KiB the look comes before the second, fourth, sixth read and so on, so at most
// 256 KiB are read between two looks.
constexpr std::uint64_t kReadsBetweenCancelChecks = 2;
constexpr std::size_t kSha1Length = 20;
constexpr std::size_t kCipherBlock = 16;

// Counts for all makers of the process, on whichever threads they run, hence atomic.
std::atomic<std::uint64_t> stagedSliceCount{0};

static_assert(RecentChunks::kLargestSlice <= kBlockSize, "a recent chunk's slice is read into one block");

// For failures that have no Outcome of their own, such as OpenSSL refusing a call: they leave make
// as an exception.
void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

std::string hexOf(const unsigned char* bytes, std::size_t length) {
    return Poco::DigestEngine::digestToHex(Poco::DigestEngine::Digest(bytes, bytes + length));
}

// An OpenSSL context, made with the object and freed with it.
template <class Context, Context* (*make)(), void (*release)(Context*)>
class OpenSslHandle {
public:
    OpenSslHandle() : context_(make()) { require(context_ != nullptr, "no OpenSSL context"); }
    ~OpenSslHandle() { release(context_); }
    OpenSslHandle(const OpenSslHandle&) = delete;
    OpenSslHandle& operator=(const OpenSslHandle&) = delete;
    Context* get() const { return context_; }

private:
    Context* context_;
};

// SHA-1 through OpenSSL on a context kept for the thread.
class Sha1 {
public:
    void begin() { require(EVP_DigestInit_ex(context_.get(), algorithm(), nullptr) == 1, "digest init"); }
    void update(const void* data, std::size_t length) { EVP_DigestUpdate(context_.get(), data, length); }
    void finish(unsigned char* digest) { EVP_DigestFinal_ex(context_.get(), digest, nullptr); }

private:
    static const EVP_MD* algorithm() {
        // Fetched once for the process and kept, since a fetch searches OpenSSL's providers and
        // would be repeated for every digest.
        static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return sha1;
    }
    OpenSslHandle<EVP_MD_CTX, EVP_MD_CTX_new, EVP_MD_CTX_free> context_;
};

// AES-256-CBC with PKCS#7 padding on a context kept for the thread.
class AesCbcEncryptor {
public:
    // Reads 32 bytes at `key` and 16 at `iv` without knowing their lengths, so the caller checks
    // them. Starting anew also drops what a chunk abandoned halfway left in the context.
    bool begin(const unsigned char* key, const unsigned char* iv) {
        return EVP_EncryptInit_ex(context_.get(), algorithm(), nullptr, key, iv) == 1;
    }
    // `out` has room for size + 16 bytes; it may be `in` itself when
    // nothing is held back from an earlier call.
    std::size_t update(const unsigned char* in, std::size_t size, unsigned char* out) {
        // Only whole 16-byte blocks come out and the rest is held for the next call: 100 bytes in
        // give 96 out, and finish then writes the last 4 with 12 of padding. A size that is a
        // multiple of 16 gets a whole block of padding.
        int written = 0;
        require(EVP_EncryptUpdate(context_.get(), out, &written, in, static_cast<int>(size)) == 1, "encrypt");
        return static_cast<std::size_t>(written);
    }
    // The last block and its padding (16 bytes of room).
    std::size_t finish(unsigned char* out) {
        int written = 0;
        require(EVP_EncryptFinal_ex(context_.get(), out, &written) == 1, "encrypt final");
        return static_cast<std::size_t>(written);
    }

private:
    static const EVP_CIPHER* algorithm() {
        static EVP_CIPHER* const aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        return aes;
    }
    OpenSslHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_new, EVP_CIPHER_CTX_free> context_;
};

// What one worker thread keeps from chunk to chunk.
struct ChunkWorkspace {
    // Two digests, because the staged path keeps both going at once: one over the plaintext, one
    // over the encrypted bytes.
    ChunkDeflater deflater;
    Sha1 plainDigest;
    Sha1 storedDigest;
    AesCbcEncryptor encryptor;
    std::unique_ptr<unsigned char[]> block{new unsigned char[kBlockSize]};
    // The staged path's compressed and encrypted block, made on first use.
    std::unique_ptr<unsigned char[]> deflated;
    std::unique_ptr<unsigned char[]> encrypted;

    // Every step of a chunk asks for the workspace again and gets the same one, so a chunk has to
    // be made on one thread from start to end.
    static ChunkWorkspace& forThisThread() {
        thread_local ChunkWorkspace workspace;
        return workspace;
    }
    void makeStagingBlocks() {
        if (!deflated) {
            // Room for the largest block plus the stream's header, which goes in front of the
            // first one: 262173 + 2 bytes. The encrypted block gets 32 more, for bytes carried
            // over from the block before and for the padding.
            deflated.reset(new unsigned char[ChunkDeflater::blockBound(kBlockSize) + ChunkDeflater::kHeaderSize]);
            encrypted.reset(new unsigned char[ChunkDeflater::blockBound(kBlockSize) + ChunkDeflater::kHeaderSize +
                                              2 * kCipherBlock]);
        }
    }
};

// Reads `length` bytes from `offset` in reads of kReadSize into `block`,
// handing each read to onRead and each full block (and the slice's last,
// shorter one) to onBlock(data, size, last). The byte count: short at the
// file's end, on an error, or once `stopped` says so.
template <class OnRead, class OnBlock>
std::uint64_t readSlice(int descriptor, std::uint64_t offset, std::uint64_t length, unsigned char* block,
                        const std::function<bool()>& stopped, OnRead onRead, OnBlock onBlock) {
    std::uint64_t total = 0;
    std::size_t filled = 0;
    // The loop below does not run for an empty slice, yet the stream still needs its final block
    // and trailer.
    if (length == 0)
        onBlock(block, 0, true);
    for (std::uint64_t reads = 0; total < length; ++reads) {
        if (reads % kReadsBetweenCancelChecks == kReadsBetweenCancelChecks - 1 && stopped())
            break;
        // Stops at whichever comes first: the read size, the end of the block or the end of the
        // slice. A 300 KiB slice is read as 128, 128 and 44 KiB, and onBlock gets 256 KiB, then 44
        // KiB with `last` set.
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::min(kReadSize, kBlockSize - filled), length - total));
        const ssize_t got = ::pread(descriptor, block + filled, want, static_cast<off_t>(offset + total));
        // Interrupted by a signal before anything was read: `total` has not moved, so the same
        // place is read again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        onRead(block + filled, static_cast<std::size_t>(got));
        filled += static_cast<std::size_t>(got);
        total += static_cast<std::uint64_t>(got);
        if (filled == kBlockSize || total == length) {
            onBlock(block, filled, total == length);
            // Only the fill mark goes back, the bytes stay. A slice that fits one block is
            // therefore still whole in `block` after the return, which makeRecentOrNew relies on.
            filled = 0;
        }
    }
    return total;
}

} // namespace

MadeChunk::MadeChunk() = default;

MadeChunk::~MadeChunk() = default;

// The stream reads the chunk's own file or memory, so it must not be used after the chunk is gone.
// Throws when no chunk was made.
std::istream& MadeChunk::stream() {
    if (staged_)
        return staged_->stream();
    require(memory_ != nullptr, "no chunk made");
    return *memory_;
}

// `stopped` is called without a check and must hold a function; `progress` may be empty and
// `recent` null.
ChunkMaker::ChunkMaker(const std::vector<unsigned char>& key, const Progress& progress,
                       std::function<bool()> stopped, ChunkBytesBudget& budget, RecentChunks* recent)
    : key_(key), progress_(progress), stopped_(std::move(stopped)), budget_(budget), recent_(recent) {}

std::uint64_t ChunkMaker::stagedSlices() {
    return stagedSliceCount.load();
}

ChunkMaker::Outcome ChunkMaker::make(int descriptor, std::uint64_t offset, std::uint64_t length, MadeChunk& chunk) {
    // Checked before anything is read, as the encryptor takes 32 bytes from the key whatever its
    // size.
    if (key_.size() < kChunkKeyLength)
        return Outcome::CipherFailure;
    chunk.plainSize_ = length;
    // An empty slice goes past the recent chunks and is made like any other: 2 bytes of header, 5
    // of an empty stored block and 4 of trailer, encrypted to 16.
    if (recent_ && length > 0 && length <= RecentChunks::kLargestSlice)
        return makeRecentOrNew(descriptor, offset, length, chunk);
    // The most the chunk can take, padding included, since its size is not known until it is
    // deflated. For 1 MiB that is 1048576 + 2 + 5 * 25 + 4, and 16 more: 1048723 bytes.
    chunk.lease_ = budget_.tryTake(static_cast<std::size_t>(ChunkDeflater::streamBound(length) + kCipherBlock));
    if (chunk.lease_)
        return makeInMemory(descriptor, offset, length, chunk);
    ++stagedSliceCount;
    return makeStaged(descriptor, offset, length, chunk);
}

ChunkMaker::Outcome ChunkMaker::makeInMemory(int descriptor, std::uint64_t offset, std::uint64_t length,
                                             MadeChunk& chunk) {
    ChunkWorkspace& work = ChunkWorkspace::forThisThread();
    unsigned char* const out = chunk.lease_.data();

    std::size_t size = work.deflater.begin(out);
    work.plainDigest.begin();
    // Each read is digested as it arrives, and each full block is deflated right behind the one
    // before, so `size` is both the length so far and the next place to write.
    const std::uint64_t count = readSlice(
        descriptor, offset, length, work.block.get(), stopped_,
        [&](const unsigned char* data, std::size_t got) {
            work.plainDigest.update(data, got);
            progress(got);
        },
        [&](const unsigned char* data, std::size_t got, bool last) {
            size += work.deflater.addBlock(data, got, last, out + size);
        });
    // Asked before the count is compared: a cancel also leaves the count short and would pass for
    // a changed file.
    if (stopped_())
        return Outcome::Cancelled;
    // Shorter than the file was when opened: it changed.
    if (count != length)
        return Outcome::Changed;
    unsigned char plain[kSha1Length];
    work.plainDigest.finish(plain);
    return sealInMemory(plain, size, chunk);
}

ChunkMaker::Outcome ChunkMaker::makeRecentOrNew(int descriptor, std::uint64_t offset, std::uint64_t length,
                                                MadeChunk& chunk) {
    ChunkWorkspace& work = ChunkWorkspace::forThisThread();
    const unsigned char* const slice = work.block.get();
    // Only reads: digesting and deflating wait until the recent chunks have been searched.
    const std::uint64_t count = readSlice(
        descriptor, offset, length, work.block.get(), stopped_,
        [&](const unsigned char*, std::size_t got) { progress(got); },
        [](const unsigned char*, std::size_t, bool) {});
    if (stopped_())
        return Outcome::Cancelled;
    if (count != length)
        return Outcome::Changed;
    const auto size = static_cast<std::size_t>(length);
    // A hit needs no lease and no encryption. The stream reads the found chunk's bytes where they
    // are, so the chunk takes `found` over to keep them alive.
    if (auto found = recent_->find(key_, slice, size)) {
        chunk.plainDigestHex_ = found->plainDigestHex();
        chunk.idHex_ = found->idHex();
        chunk.storedSize_ = found->storedSize();
        chunk.memory_ = std::make_unique<Poco::MemoryInputStream>(reinterpret_cast<const char*>(found->stored()),
                                                                  found->storedSize());
        chunk.reused_ = std::move(found);
        return Outcome::Made;
    }

    chunk.lease_ = budget_.tryTake(static_cast<std::size_t>(ChunkDeflater::streamBound(length) + kCipherBlock));
    if (!chunk.lease_) {
        ++stagedSliceCount;
        // Its bytes were counted as read.
        return makeStaged(descriptor, offset, length, chunk, false);
    }
    unsigned char* const out = chunk.lease_.data();
    work.plainDigest.begin();
    work.plainDigest.update(slice, size);
    unsigned char plain[kSha1Length];
    work.plainDigest.finish(plain);
    std::size_t compressed = work.deflater.begin(out);
    compressed += work.deflater.addBlock(slice, size, true, out + compressed);
    const Outcome outcome = sealInMemory(plain, compressed, chunk);
    // Kept only once sealed: `out` holds the encrypted bytes by then, the deflated ones having
    // been overwritten.
    if (outcome == Outcome::Made)
        recent_->keep(key_, slice, size, chunk.plainDigestHex_, chunk.idHex_, out, chunk.storedSize_);
    return outcome;
}

ChunkMaker::Outcome ChunkMaker::sealInMemory(const unsigned char* plain, std::size_t size, MadeChunk& chunk) {
    ChunkWorkspace& work = ChunkWorkspace::forThisThread();
    unsigned char* const out = chunk.lease_.data();
    if (!work.encryptor.begin(key_.data(), plain))
        return Outcome::CipherFailure;
    // Encrypts the lease's buffer onto itself, in a single update straight after begin, so nothing
    // is held back that could overwrite input not yet read. The padding fits in the 16 bytes added
    // to the lease.
    std::size_t stored = work.encryptor.update(out, size, out);
    stored += work.encryptor.finish(out + stored);
    unsigned char id[kSha1Length];
    // The chunk's id is the SHA-1 of the encrypted bytes, while the plaintext's digest serves as
    // the vector.
    work.storedDigest.begin();
    work.storedDigest.update(out, stored);
    work.storedDigest.finish(id);

    chunk.plainDigestHex_ = hexOf(plain, kSha1Length);
    chunk.idHex_ = hexOf(id, sizeof id);
    chunk.storedSize_ = stored;
    chunk.memory_ = std::make_unique<Poco::MemoryInputStream>(reinterpret_cast<const char*>(out), stored);
    return Outcome::Made;
}

ChunkMaker::Outcome ChunkMaker::makeStaged(int descriptor, std::uint64_t offset, std::uint64_t length,
                                           MadeChunk& chunk, bool tellProgress) {
    ChunkWorkspace& work = ChunkWorkspace::forThisThread();
    work.makeStagingBlocks();
    const auto ignore = [](const unsigned char*, std::size_t, bool) {};

    // First pass: the slice's SHA-1, the chunk's IV.
    work.plainDigest.begin();
    std::uint64_t count = readSlice(
        descriptor, offset, length, work.block.get(), stopped_,
        [&](const unsigned char* data, std::size_t got) { work.plainDigest.update(data, got); }, ignore);
    if (stopped_())
        return Outcome::Cancelled;
    if (count != length)
        return Outcome::Changed;
    unsigned char plain[kSha1Length];
    work.plainDigest.finish(plain);
    if (!work.encryptor.begin(key_.data(), plain))
        return Outcome::CipherFailure;

    try {
        // Made only after the first pass, so a cancelled or changed slice leaves no file behind.
        // The chunk owns it from here, also when a later step fails.
        chunk.staged_ = std::make_unique<ExclusiveTemporaryFile>(getPrivateTemporaryPath());
    } catch (const Poco::FileException& exception) {
        logException(exception);
        return Outcome::StagingFailure;
    }
    std::iostream& file = chunk.staged_->stream();

    // Second pass: the same bytes compressed and encrypted into the staging
    // file. Writers that take no lock are not kept out, so the slice is
    // digested again: one that changed between the passes would not match its IV.
    std::uint64_t stored = 0;
    // The encryptor may hold up to 15 bytes back from one block to the next, so it writes to a
    // buffer of its own instead of over its input.
    const auto encryptAndWrite = [&](const unsigned char* data, std::size_t size, bool last) {
        std::size_t written = work.encryptor.update(data, size, work.encrypted.get());
        if (last)
            written += work.encryptor.finish(work.encrypted.get() + written);
        work.storedDigest.update(work.encrypted.get(), written);
        file.write(reinterpret_cast<const char*>(work.encrypted.get()), static_cast<std::streamsize>(written));
        stored += written;
    };
    work.storedDigest.begin();
    work.plainDigest.begin();
    // The header is put in front of the first block and encrypted with it; `header` then drops to
    // 0, and later blocks start at the front of the buffer.
    std::size_t header = work.deflater.begin(work.deflated.get());
    count = readSlice(
        descriptor, offset, length, work.block.get(), stopped_,
        [&](const unsigned char* data, std::size_t got) {
            work.plainDigest.update(data, got);
            if (tellProgress)
                progress(got);
        },
        [&](const unsigned char* data, std::size_t got, bool last) {
            const std::size_t size =
                header + work.deflater.addBlock(data, got, last, work.deflated.get() + header);
            header = 0;
            encryptAndWrite(work.deflated.get(), size, last);
        });
    if (stopped_())
        return Outcome::Cancelled;
    if (count != length)
        return Outcome::Changed;
    unsigned char again[kSha1Length];
    work.plainDigest.finish(again);
    if (!std::equal(plain, plain + kSha1Length, again))
        return Outcome::Changed;
    // Flushed first, so that a failure to write the last buffered bytes shows in the stream's
    // state. Failed writes during the pass stay in that state too, so one look here covers them.
    file.flush();
    if (!file)
        return Outcome::StagingFailure;
    unsigned char id[kSha1Length];
    work.storedDigest.finish(id);

    chunk.plainDigestHex_ = hexOf(plain, sizeof plain);
    chunk.idHex_ = hexOf(id, sizeof id);
    chunk.storedSize_ = stored;
    // The file stands at its end after writing; the sender reads from its first byte.
    chunk.staged_->rewind();
    return Outcome::Made;
}

// The cast cannot overflow, as one read brings at most 128 KiB.
void ChunkMaker::progress(std::size_t bytes) const {
    if (progress_)
        progress_(static_cast<std::int32_t>(bytes));
}

} // namespace zarv
