/*
 * Bytes written to the stream collect in an input buffer, and a full buffer, a flush or close()
 * hands them to process(), which runs them through zlib and writes the result to the output. The
 * first failure is kept in error and makes every later process() call return false. close() has to
 * be called to finish the stream: the destructor only releases zlib's state and passes on nothing
 * that is still buffered.
 */
#include "usermgmt/ZlibStage.h"

namespace zarv {

namespace {
constexpr std::size_t kBufferSize = 8192;
}

ZlibStage::Buffer::Buffer(std::ostream& output_, Mode mode_) : output(output_), mode(mode_), in(kBufferSize), out(kBufferSize) {
    const int result = mode == Mode::Compress ? deflateInit(&zstream, Z_DEFAULT_COMPRESSION) : inflateInit(&zstream);
    // Remembered for the destructor, which may call the End function only on a state that Init has
    // set up.
    initialised = result == Z_OK;
    if (!initialised) {
        error = "zlib initialisation failed";
    }
    setp(in.data(), in.data() + in.size());
}

ZlibStage::Buffer::~Buffer() {
    if (initialised) {
        if (mode == Mode::Compress) {
            deflateEnd(&zstream);
        } else {
            inflateEnd(&zstream);
        }
    }
}

bool ZlibStage::Buffer::fail(const std::string& text) {
    // The first text wins, so a later, more general failure does not hide the cause.
    if (error.empty()) {
        error = text;
    }
    return false;
}

// Feeds data through zlib and passes everything it produces on to the output.
bool ZlibStage::Buffer::process(const char* data, std::size_t size, int flush) {
    if (!error.empty()) {
        return false;
    }
    zstream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zstream.avail_in = static_cast<uInt>(size);
    for (;;) {
        if (mode == Mode::Decompress && ended) {
            // Bytes after the end of the compressed stream are not part of it.
            zstream.avail_in = 0;
            return true;
        }
        zstream.next_out = reinterpret_cast<Bytef*>(out.data());
        zstream.avail_out = static_cast<uInt>(out.size());
        const int result = mode == Mode::Compress ? deflate(&zstream, flush) : inflate(&zstream, Z_NO_FLUSH);
        // What zlib wrote is the space it used up: with 8000 of 8192 bytes still free, 192 were
        // produced.
        const std::size_t produced = out.size() - zstream.avail_out;
        if (produced > 0 && !output.write(out.data(), static_cast<std::streamsize>(produced))) {
            return fail("unable to write the output stream");
        }
        if (result == Z_STREAM_END) {
            ended = true;
            return true;
        }
        // Reached, for instance, when a flush finds an empty input buffer, or when the round
        // before filled the output buffer exactly and left nothing over.
        if (result == Z_BUF_ERROR && produced == 0) {
            return true; // no progress possible: all input taken, nothing pending
        }
        if (result != Z_OK) {
            return fail(std::string("zlib error: ") + (zstream.msg ? zstream.msg : std::to_string(result)));
        }
        // Free output space shows that zlib holds back no finished output for lack of room. With
        // Z_FINISH the loop goes on instead until Z_STREAM_END.
        if (zstream.avail_in == 0 && zstream.avail_out != 0 && flush == Z_NO_FLUSH) {
            return true;
        }
    }
}

bool ZlibStage::Buffer::flushInput() {
    // The size must be taken before setp() moves the write position back to the start; the bytes
    // themselves stay in place for process() to read.
    const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
    setp(in.data(), in.data() + in.size());
    return process(in.data(), size, Z_NO_FLUSH);
}

ZlibStage::Buffer::int_type ZlibStage::Buffer::overflow(int_type c) {
    if (closed || !flushInput()) {
        return traits_type::eof();
    }
    // The character that found the buffer full goes into the emptied buffer. An eof argument asks
    // for the flush alone.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int ZlibStage::Buffer::sync() {
    return !closed && flushInput() ? 0 : -1;
}

ZlibStage::ZlibStage(std::ostream& output, Mode mode) : std::ostream(nullptr), buffer_(output, mode) {
    // The base class is constructed before buffer_, so it starts with a null buffer, which sets
    // badbit; rdbuf() attaches the real one and clears that state.
    rdbuf(&buffer_);
}

ZlibStage::~ZlibStage() = default;

bool ZlibStage::close() {
    if (buffer_.closed) {
        return buffer_.error.empty();
    }
    // This must come before closed is set and before Z_FINISH, so that the last buffered bytes are
    // still part of the stream.
    bool ok = buffer_.flushInput();
    buffer_.closed = true;
    if (ok && buffer_.mode == Mode::Compress) {
        ok = buffer_.process(nullptr, 0, Z_FINISH) && buffer_.ended;
    }
    if (ok && buffer_.mode == Mode::Decompress && !buffer_.ended) {
        ok = buffer_.fail("compressed data ended before its checksum");
    }
    if (ok && !buffer_.output.flush()) {
        ok = buffer_.fail("unable to write the output stream");
    }
    if (!ok) {
        // Has an effect only if no step above left a text, so error() is not empty after a
        // failure.
        buffer_.fail("zlib stream failed");
        setstate(std::ios::badbit);
    }
    return ok;
}

} // namespace zarv
