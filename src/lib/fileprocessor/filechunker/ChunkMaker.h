#pragma once

#include "fileprocessor/filechunker/ChunkBytesBudget.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace Poco {
class MemoryInputStream;
}

namespace zarv {

class ExclusiveTemporaryFile;
class RecentChunk;
class RecentChunks;

// A chunk's bytes in memory taken from the byte budget (or, when it had no
// room, in a private staging file), held until the chunk goes.
class MadeChunk {
public:
    MadeChunk();
    ~MadeChunk();
    MadeChunk(const MadeChunk&) = delete;
    MadeChunk& operator=(const MadeChunk&) = delete;

    // Hex SHA-1 of the plaintext (its first 16 bytes the IV) and of the stored bytes (the chunk id).
    const std::string& plainDigestHex() const { return plainDigestHex_; }
    const std::string& idHex() const { return idHex_; }
    std::uint64_t plainSize() const { return plainSize_; }
    std::uint64_t storedSize() const { return storedSize_; }
    bool staged() const { return staged_ != nullptr; }
    // Made before and found among the recent chunks.
    bool reused() const { return reused_ != nullptr; }
    // The stored bytes from the first.
    std::istream& stream();

private:
    friend class ChunkMaker;

    std::string plainDigestHex_;
    std::string idHex_;
    std::uint64_t plainSize_ = 0;
    std::uint64_t storedSize_ = 0;
    ChunkBytesBudget::Lease lease_; // the memory of a chunk made in memory
    std::shared_ptr<const RecentChunk> reused_;
    std::unique_ptr<Poco::MemoryInputStream> memory_;
    std::unique_ptr<ExclusiveTemporaryFile> staged_;
};

// Makes one slice of an open file into one chunk on the calling thread's
// contexts (deflater, cipher, digest, read block: made once a thread, reset
// per chunk). The slice is read once, 128 KiB at a time: each block is
// digested (SHA-1, the IV) and compressed while in cache into memory taken
// from the budget, then encrypted (AES-256-CBC, PKCS#7) and digested (the id)
// in place. Without room in the budget it is made as a stream instead: a
// digest pass, then a second pass compressed and encrypted into a staging
// file in the private temporary folder, checked against the first. With
// recent chunks, a slice of up to one block is read whole first: when the same
// bytes were made into a chunk under the same key lately, that chunk is taken
// as it is; else the one made is kept there.
class ChunkMaker {
public:
    enum class Outcome {
        Made,
        Cancelled,     // `stopped` said so during a read
        Changed,       // the file ended early, or changed between the staged passes
        CipherFailure, // the key is too short
        StagingFailure,
    };
    using Progress = std::function<void(std::int32_t)>;

    ChunkMaker(const std::vector<unsigned char>& key, const Progress& progress, std::function<bool()> stopped,
               ChunkBytesBudget& budget = ChunkBytesBudget::shared(), RecentChunks* recent = nullptr);

    Outcome make(int descriptor, std::uint64_t offset, std::uint64_t length, MadeChunk& chunk);

    // Slices made through a staging file since the process started.
    static std::uint64_t stagedSlices();

private:
    Outcome makeInMemory(int descriptor, std::uint64_t offset, std::uint64_t length, MadeChunk& chunk);
    // A slice of up to one block, through the recent chunks.
    Outcome makeRecentOrNew(int descriptor, std::uint64_t offset, std::uint64_t length, MadeChunk& chunk);
    // Encrypts the `compressed` bytes at the lease's start in place and names the chunk.
    Outcome sealInMemory(const unsigned char* plainDigest, std::size_t compressed, MadeChunk& chunk);
    Outcome makeStaged(int descriptor, std::uint64_t offset, std::uint64_t length, MadeChunk& chunk,
                       bool tellProgress = true);
    void progress(std::size_t bytes) const;

    const std::vector<unsigned char>& key_;
    const Progress& progress_;
    std::function<bool()> stopped_;
    ChunkBytesBudget& budget_;
    RecentChunks* recent_;
};

} // namespace zarv
