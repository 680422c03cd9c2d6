#pragma once

#include <zlib.h>

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace zarv {

// An output stream that compresses (or decompresses) a zlib stream (RFC 1950)
// into another stream through an 8192-byte buffer. Unlike the framework's
// zlib streams it always writes the whole stream, even for no input, and on
// decompression it knows whether the stream ended with its checksum.
// A failure sets the stream's badbit and keeps its text in error().
class ZlibStage : public std::ostream {
public:
    enum class Mode { Compress, Decompress };

    ZlibStage(std::ostream& output, Mode mode);
    ~ZlibStage() override;
    ZlibStage(const ZlibStage&) = delete;
    ZlibStage& operator=(const ZlibStage&) = delete;

    // Compression: writes the rest of the stream with its trailer.
    // Decompression: fails unless the stream ended with a valid checksum.
    // False with error() on failure.
    bool close();

    const std::string& error() const { return buffer_.error; }

private:
    class Buffer : public std::streambuf {
    public:
        Buffer(std::ostream& output, Mode mode);
        ~Buffer() override;

        bool process(const char* data, std::size_t size, int flush);
        bool fail(const std::string& text);
        // Passes the buffered input on.
        bool flushInput();

        std::ostream& output;
        Mode mode;
        z_stream zstream{};
        bool initialised = false;
        bool ended = false;
        bool closed = false;
        std::string error;
        std::vector<char> in;
        std::vector<char> out;

    protected:
        int_type overflow(int_type c) override;
        int sync() override;
    };

    Buffer buffer_;
};

} // namespace zarv
