#include "fileprocessor/filechunker/ChunkDeflater.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <memory>

namespace zarv {

namespace {

constexpr std::size_t kStoredPiece = 65535;
constexpr std::size_t kStoredHeaderSize = 5;

// "deflate, 32 KiB window" and "fastest": the header zlib writes at level 1.
constexpr unsigned char kZlibHeader[2] = {0x78, 0x01};

// Stored blocks of at most 64 KiB each; the last one final when `last`.
std::size_t storeBlock(const unsigned char* data, std::size_t size, bool last, unsigned char* out) {
    std::size_t written = 0;
    std::size_t done = 0;
    do {
        const std::size_t piece = std::min(kStoredPiece, size - done);
        const bool final = last && done + piece == size;
        out[written] = final ? 1 : 0;
        out[written + 1] = static_cast<unsigned char>(piece & 0xff);
        out[written + 2] = static_cast<unsigned char>(piece >> 8);
        out[written + 3] = static_cast<unsigned char>(~piece & 0xff);
        out[written + 4] = static_cast<unsigned char>((~piece >> 8) & 0xff);
        written += kStoredHeaderSize;
        if (piece > 0)
            std::memcpy(out + written, data + done, piece);
        written += piece;
        done += piece;
    } while (done < size);
    return written;
}

void writeBigEndian(std::uint32_t value, unsigned char* out) {
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

} // namespace

// Neither is cleared: each block's isal_deflate_stateless_init sets
// what a stateless deflate reads, one page of the stream's 80 KiB, and the
// deflate sets up its tables in the level buffer itself. Cleared, both were
// resident in every worker from its first file on.
struct ChunkDeflater::State {
    isal_zstream stream;
    // Tokens for a quarter of a block at a time: text deflates as fast and as
    // small as with room for a whole block (ISA-L's default, 276 KiB a
    // worker), in a few passes above about 100 KiB (so other bytes than one
    // pass gives); an incompressible block is given up 40% slower, about
    // 0.15 CPU-s a GB.
    std::unique_ptr<unsigned char[]> levelBuffer{new unsigned char[kLevelBufferSize]};
    static constexpr std::size_t kLevelBufferSize = ISAL_DEF_LVL1_SMALL;
};

ChunkDeflater::ChunkDeflater() : state_(new State) {}

ChunkDeflater::~ChunkDeflater() = default;

std::uint64_t ChunkDeflater::streamBound(std::uint64_t size) {
    const std::uint64_t blocks = size / kBlockSize + 1;
    return kHeaderSize + size + blocks * (5 * (kBlockSize / kStoredPiece + 1)) + kTrailerSize;
}

std::size_t ChunkDeflater::begin(unsigned char* out) {
    adler_ = 1;
    std::memcpy(out, kZlibHeader, kHeaderSize);
    return kHeaderSize;
}

std::size_t ChunkDeflater::addBlock(const unsigned char* data, std::size_t size, bool last, unsigned char* out) {
    if (size > kBlockSize)
        throw std::logic_error("deflate block too large");
    adler_ = isal_adler32(adler_, data, size);
    // Worth keeping only when it saves 3%: anything larger is stored.
    const std::size_t worthwhile = size - size * 3 / 100;
    std::size_t written = size > 0 ? deflateBlock(data, size, last, out, worthwhile) : 0;
    if (written == 0)
        written = storeBlock(data, size, last, out);
    if (last) {
        writeBigEndian(adler_, out + written);
        written += kTrailerSize;
    }
    return written;
}

// 0 when the block does not fit `room`.
std::size_t ChunkDeflater::deflateBlock(const unsigned char* data, std::size_t size, bool last, unsigned char* out,
                                        std::size_t room) {
    isal_zstream& stream = state_->stream;
    isal_deflate_stateless_init(&stream);
    stream.level = 1;
    stream.level_buf = state_->levelBuffer.get();
    stream.level_buf_size = static_cast<std::uint32_t>(State::kLevelBufferSize);
    stream.gzip_flag = IGZIP_DEFLATE;
    stream.flush = last ? NO_FLUSH : FULL_FLUSH;
    stream.end_of_stream = last ? 1 : 0;
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = static_cast<std::uint32_t>(size);
    stream.next_out = out;
    stream.avail_out = static_cast<std::uint32_t>(room);
    if (isal_deflate_stateless(&stream) != COMP_OK || stream.avail_in != 0)
        return 0;
    return room - stream.avail_out;
}

} // namespace zarv
