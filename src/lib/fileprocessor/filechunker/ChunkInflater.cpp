/*
 * Runs a zlib stream piece by piece through ISA-L on one kept inflate_state: reset starts it, give
 * points it at input without copying, and inflate is repeated until it wants more.
 */
#include "fileprocessor/filechunker/ChunkInflater.h"

#include <isa-l/igzip_lib.h>

namespace zarv {

struct ChunkInflater::State {
    inflate_state stream{};
};

ChunkInflater::ChunkInflater() : state_(std::make_unique<State>()) {
    reset();
}

ChunkInflater::~ChunkInflater() = default;

ChunkInflater& ChunkInflater::forThisThread() {
    thread_local ChunkInflater inflater;
    // A second call on the same thread drops a stream still under way.
    inflater.reset();
    return inflater;
}

void ChunkInflater::reset() {
    isal_inflate_init(&state_->stream);
    // Set after the init, which clears the flag.
    state_->stream.crc_flag = ISAL_ZLIB;
}

void ChunkInflater::give(const unsigned char* data, std::size_t size) {
    state_->stream.next_in = const_cast<unsigned char*>(data);
    state_->stream.avail_in = static_cast<std::uint32_t>(size);
}

std::size_t ChunkInflater::inputLeft() const {
    return state_->stream.avail_in;
}

ChunkInflater::Result ChunkInflater::inflate(unsigned char* out, std::size_t room, std::size_t& produced) {
    inflate_state& stream = state_->stream;
    stream.next_out = out;
    stream.avail_out = static_cast<std::uint32_t>(room);
    const int result = isal_inflate(&stream);
    produced = room - stream.avail_out;
    if (result != ISAL_DECOMP_OK)
        return Result::Corrupt;
    // Tested before the room: a stream that ends just as `out` fills is Ended, not OutputFull.
    if (stream.block_state == ISAL_BLOCK_FINISH)
        return Result::Ended;
    return stream.avail_out == 0 ? Result::OutputFull : Result::NeedsInput;
}

} // namespace zarv
