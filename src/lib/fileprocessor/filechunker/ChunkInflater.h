#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zarv {

// Inflates one zlib stream (RFC 1950: header, deflate data, Adler-32 checked
// at the end) as its bytes arrive, at several times zlib's speed. One per
// thread (its state is large), reset per stream.
class ChunkInflater {
public:
    enum class Result {
        NeedsInput, // every byte given was taken; the stream goes on
        OutputFull, // the output ran out of room: call again with more
        Ended,      // the stream ended (trailer checked); bytes given after it are left
        Corrupt,    // no valid zlib stream, or its checksum does not match
    };

    ChunkInflater();
    ~ChunkInflater();
    ChunkInflater(const ChunkInflater&) = delete;
    ChunkInflater& operator=(const ChunkInflater&) = delete;

    // The calling thread's inflater, reset for a new stream.
    static ChunkInflater& forThisThread();

    void reset();
    // Takes bytes of the stream; call inflate until it wants more input.
    void give(const unsigned char* data, std::size_t size);
    std::size_t inputLeft() const;
    // Writes plaintext into `out` (at most `room` bytes); `produced` is how many.
    Result inflate(unsigned char* out, std::size_t room, std::size_t& produced);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace zarv
