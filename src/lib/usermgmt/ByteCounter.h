/*
 * Sits between a writer and a target stream and tallies the bytes the target accepts. Blocks reach
 * xsputn directly and single characters go through overflow into xsputn, so forwarding and
 * counting happen in one place. The target is held by reference and must outlive the counter.
 */
#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>

namespace zarv {

// An output stream that passes every byte on to another stream, in the blocks
// it is given, and counts them.
class ByteCounter : public std::ostream {
public:
    // The base starts without a buffer because buffer_ is constructed after it; rdbuf then
    // attaches it and clears the bad state that a null buffer sets.
    explicit ByteCounter(std::ostream& output) : std::ostream(nullptr), buffer_(output) { rdbuf(&buffer_); }
    ByteCounter(const ByteCounter&) = delete;
    ByteCounter& operator=(const ByteCounter&) = delete;

    std::uint64_t count() const { return buffer_.count; }

private:
    struct Buffer : std::streambuf {
        explicit Buffer(std::ostream& out) : output(out) {}

        std::streamsize xsputn(const char* data, std::streamsize size) override {
            if (!output.write(data, size))
                return 0;
            // Reached after a successful write, so a refused block adds nothing to the count.
            count += static_cast<std::uint64_t>(size);
            return size;
        }
        int_type overflow(int_type c) override {
            if (traits_type::eq_int_type(c, traits_type::eof()))
                return traits_type::not_eof(c);
            const char byte = traits_type::to_char_type(c);
            return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
        }
        int sync() override { return output.flush() ? 0 : -1; }

        std::ostream& output;
        std::uint64_t count = 0;
    };

    Buffer buffer_;
};

} // namespace zarv
