#pragma once

// The chunk format in plain loops on one thread, as the yardstick of the
// backup and restore benchmarks, on the agent's engine: forward (one read;
// SHA-1 of the slice and ChunkDeflater's zlib stream, then AES-256-CBC and
// SHA-1 in place) and reverse (AES-256-CBC, ChunkInflater, SHA-1). Beside
// them the loops of zlib's own stream at its default level (two reads in
// 8 KiB blocks, as chunks were first made), reported for comparison.

#include "fileprocessor/filechunker/ChunkDeflater.h"
#include "fileprocessor/filechunker/ChunkInflater.h"
#include "fileprocessor/filechunker/FilePolicy.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace zarv::test {

inline void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

inline constexpr std::size_t kBlock = 8192;

// SHA-1 through OpenSSL's digest interface.
class Sha1 {
public:
    Sha1() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha1(), nullptr); }
    ~Sha1() { EVP_MD_CTX_free(context_); }
    void update(const void* data, std::size_t length) { EVP_DigestUpdate(context_, data, length); }
    void final(unsigned char* digest) { EVP_DigestFinal_ex(context_, digest, nullptr); }

private:
    EVP_MD_CTX* context_;
};

// One slice in zlib's stream, in a plain loop: SHA-1 of the plaintext (first
// read), then zlib into AES-256-CBC into SHA-1 (second read). The stored size.
inline std::uint64_t zlibLimitSlice(int fd, std::uint64_t offset, std::uint64_t length, const unsigned char* key) {
    unsigned char block[kBlock];
    unsigned char deflated[2 * kBlock];
    unsigned char encrypted[2 * kBlock + 32];
    Sha1 plain;
    for (std::uint64_t done = 0; done < length;) {
        const ssize_t got = ::pread(fd, block, std::min<std::uint64_t>(kBlock, length - done), offset + done);
        require(got > 0, "read");
        plain.update(block, static_cast<std::size_t>(got));
        done += got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    plain.final(digest);

    Sha1 stored;
    std::uint64_t storedSize = 0;
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key, digest);
    z_stream zlib{};
    deflateInit2(&zlib, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    auto drain = [&](int flush) {
        do {
            zlib.next_out = deflated;
            zlib.avail_out = sizeof deflated;
            deflate(&zlib, flush);
            int out = 0;
            EVP_EncryptUpdate(cipher, encrypted, &out, deflated, static_cast<int>(sizeof deflated - zlib.avail_out));
            stored.update(encrypted, static_cast<std::size_t>(out));
            storedSize += static_cast<std::uint64_t>(out);
        } while (zlib.avail_out == 0);
    };
    for (std::uint64_t done = 0; done < length;) {
        const ssize_t got = ::pread(fd, block, std::min<std::uint64_t>(kBlock, length - done), offset + done);
        require(got > 0, "read");
        zlib.next_in = block;
        zlib.avail_in = static_cast<uInt>(got);
        drain(Z_NO_FLUSH);
        done += got;
    }
    drain(Z_FINISH);
    int out = 0;
    EVP_EncryptFinal_ex(cipher, encrypted, &out);
    stored.update(encrypted, static_cast<std::size_t>(out));
    stored.final(digest);
    deflateEnd(&zlib);
    EVP_CIPHER_CTX_free(cipher);
    return storedSize + static_cast<std::uint64_t>(out);
}

// One slice on the agent's engine, in a plain loop: read once in 128 KiB
// steps, each block digested and deflated while in cache, then encrypted and
// digested in place. The stored size.
inline std::uint64_t limitSlice(int fd, std::uint64_t offset, std::uint64_t length, const unsigned char* key) {
    constexpr std::size_t kRead = 128 * 1024;
    thread_local ChunkDeflater deflater;
    thread_local std::unique_ptr<unsigned char[]> block(new unsigned char[ChunkDeflater::kBlockSize]);
    const auto bound = static_cast<std::size_t>(ChunkDeflater::streamBound(length) + 16);
    thread_local std::unique_ptr<unsigned char[]> out;
    thread_local std::size_t capacity = 0;
    if (capacity < bound) {
        out.reset(new unsigned char[bound]);
        capacity = bound;
    }
    Sha1 plain;
    std::size_t size = deflater.begin(out.get());
    std::size_t filled = 0;
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t want = std::min<std::uint64_t>(std::min(kRead, ChunkDeflater::kBlockSize - filled),
                                                         length - done);
        const ssize_t got = ::pread(fd, block.get() + filled, want, offset + done);
        require(got > 0, "read");
        plain.update(block.get() + filled, static_cast<std::size_t>(got));
        filled += static_cast<std::size_t>(got);
        done += static_cast<std::uint64_t>(got);
        if (filled == ChunkDeflater::kBlockSize || done == length) {
            size += deflater.addBlock(block.get(), filled, done == length, out.get() + size);
            filled = 0;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    plain.final(digest);
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key, digest);
    int written = 0;
    int last = 0;
    EVP_EncryptUpdate(cipher, out.get(), &written, out.get(), static_cast<int>(size));
    EVP_EncryptFinal_ex(cipher, out.get() + written, &last);
    EVP_CIPHER_CTX_free(cipher);
    Sha1 stored;
    stored.update(out.get(), static_cast<std::size_t>(written + last));
    stored.final(digest);
    return static_cast<std::uint64_t>(written + last);
}

// The file's stored bytes.
template <class SliceLoop>
std::uint64_t limitFileWith(SliceLoop loop, const std::string& path, std::uint64_t size, const unsigned char* key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    require(fd >= 0, "open");
    const auto chunkSize = static_cast<std::uint64_t>(makeFilePolicy(size)->chunkSize());
    std::uint64_t stored = 0;
    for (std::uint64_t offset = 0; offset < size; offset += chunkSize)
        stored += loop(fd, offset, std::min(chunkSize, size - offset), key);
    ::close(fd);
    return stored;
}

inline std::uint64_t limitFile(const std::string& path, std::uint64_t size, const unsigned char* key) {
    return limitFileWith(limitSlice, path, size, key);
}

inline std::uint64_t zlibLimitFile(const std::string& path, std::uint64_t size, const unsigned char* key) {
    return limitFileWith(zlibLimitSlice, path, size, key);
}

// Decrypts a stored chunk in 8 KiB steps, handing each piece of the zlib
// stream to drain(data, length).
template <class Drain>
void decryptChunk(const std::string& stored, const unsigned char* key, const unsigned char* iv, Drain drain) {
    unsigned char decrypted[kBlock + 32];
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key, iv);
    for (std::size_t done = 0; done < stored.size(); done += kBlock) {
        int out = 0;
        const std::size_t length = std::min(kBlock, stored.size() - done);
        EVP_DecryptUpdate(cipher, decrypted, &out,
                          reinterpret_cast<const unsigned char*>(stored.data()) + done, static_cast<int>(length));
        drain(decrypted, out);
    }
    int out = 0;
    require(EVP_DecryptFinal_ex(cipher, decrypted, &out) == 1, "padding");
    drain(decrypted, out);
    EVP_CIPHER_CTX_free(cipher);
}

// One stored chunk back to its slice on the agent's engine: decrypt, inflate, SHA-1 of the plaintext.
inline void reverseChunk(const std::string& stored, const unsigned char* key, const unsigned char* iv) {
    unsigned char inflated[4 * kBlock];
    Sha1 plain;
    ChunkInflater& inflater = ChunkInflater::forThisThread();
    bool ended = false;
    decryptChunk(stored, key, iv, [&](const unsigned char* data, int length) {
        inflater.give(data, static_cast<std::size_t>(length));
        for (ChunkInflater::Result result = ChunkInflater::Result::OutputFull;
             result == ChunkInflater::Result::OutputFull;) {
            std::size_t produced = 0;
            result = inflater.inflate(inflated, sizeof inflated, produced);
            require(result != ChunkInflater::Result::Corrupt, "inflate");
            plain.update(inflated, produced);
            ended = ended || result == ChunkInflater::Result::Ended;
        }
    });
    require(ended, "stream ended");
    unsigned char digest[EVP_MAX_MD_SIZE];
    plain.final(digest);
}

// The same with zlib's inflate.
inline void zlibReverseChunk(const std::string& stored, const unsigned char* key, const unsigned char* iv) {
    unsigned char inflated[4 * kBlock];
    Sha1 plain;
    z_stream zlib{};
    inflateInit(&zlib);
    decryptChunk(stored, key, iv, [&](const unsigned char* data, int length) {
        zlib.next_in = const_cast<unsigned char*>(data);
        zlib.avail_in = static_cast<uInt>(length);
        do {
            zlib.next_out = inflated;
            zlib.avail_out = sizeof inflated;
            const int result = inflate(&zlib, Z_NO_FLUSH);
            require(result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR, "inflate");
            plain.update(inflated, sizeof inflated - zlib.avail_out);
        } while (zlib.avail_out == 0);
    });
    unsigned char digest[EVP_MAX_MD_SIZE];
    plain.final(digest);
    inflateEnd(&zlib);
}

// Runs work() in a child process of its own, so that its peak memory is its
// own, and hands back its plain result (which has a bool ok).
template <class Result, class Work>
Result inChildProcess(Work work) {
    int channel[2];
    require(::pipe(channel) == 0, "pipe");
    const pid_t child = ::fork();
    require(child >= 0, "fork");
    if (child == 0) {
        ::close(channel[0]);
        Result result;
        try {
            result = work();
        } catch (const std::exception&) {
            result.ok = false;
        }
        (void)!::write(channel[1], &result, sizeof result);
        ::_exit(0);
    }
    ::close(channel[1]);
    Result result;
    const bool read = ::read(channel[0], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    require(read && result.ok, "the benchmark's child process failed");
    return result;
}

} // namespace zarv::test
