#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zarv {

// Writes one zlib stream (RFC 1950) that any zlib inflater reads, fast: raw
// deflate at ISA-L's level 1 in independent blocks of kBlockSize plaintext
// bytes (each ended with a full flush), a block that would save under 3% of
// its size written as stored blocks instead (so random data costs a few bytes
// a block and inflates at memory speed), the 2-byte header and the Adler-32
// trailer written around it. The same plaintext is not promised the same
// bytes: ISA-L's code paths parse alike input differently, and even in one
// process a slice was seen encoded two valid ways. One per worker thread: its
// state is kept and reset per stream.
class ChunkDeflater {
public:
    static constexpr std::size_t kBlockSize = 256 * 1024;
    static constexpr std::size_t kHeaderSize = 2;
    static constexpr std::size_t kTrailerSize = 4;

    ChunkDeflater();
    ~ChunkDeflater();
    ChunkDeflater(const ChunkDeflater&) = delete;
    ChunkDeflater& operator=(const ChunkDeflater&) = delete;

    // The most bytes one block of `size` plaintext bytes takes, the trailer included.
    static constexpr std::size_t blockBound(std::size_t size) {
        return size + 5 * (size / 65535 + 1) + kTrailerSize;
    }
    // The most bytes the whole stream of `size` plaintext bytes takes.
    static std::uint64_t streamBound(std::uint64_t size);

    // Starts a stream: writes its header to `out` (kHeaderSize bytes).
    std::size_t begin(unsigned char* out);
    // Compresses the next block of at most kBlockSize bytes into `out`, which
    // has room for blockBound(size); the last block (possibly empty) ends the
    // stream with its trailer. The bytes written.
    std::size_t addBlock(const unsigned char* data, std::size_t size, bool last, unsigned char* out);

private:
    std::size_t deflateBlock(const unsigned char* data, std::size_t size, bool last, unsigned char* out,
                             std::size_t room);

    struct State;
    std::unique_ptr<State> state_;
    std::uint32_t adler_ = 1;
};

} // namespace zarv
