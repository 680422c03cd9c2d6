// The metadata-chunk codec on catalog-like data (a real catalog file,
// repeated). Throughput of encode and decode is compared, in the same run,
// with the same work done directly with zlib, OpenSSL's AES-256-CBC and SHA-1
// in one loop ("codec/direct": the project's target is 0.9 at least). The
// memory benchmark reports the resident memory growth while a 256 MiB file is
// encoded into a file ("rss_growth_MiB"; target: under 16).

#include "XdgEnvironment.h"

#include "datastore/BackupTables.h"
#include "datastore/DatabaseFiles.h"
#include "datastore/FileInfoStore.h"
#include "usermgmt/MetaChunkCodec.h"

#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <Poco/MemoryStream.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Poco::Data::Keywords;

namespace zarv {
namespace {

// The input step of both direct loops and the size of their zlib output buffers.
constexpr std::size_t kStep = 8192;
// 64 MiB, or 67,108,864 bytes. Totals::report has the 64 written out, so the two must change
// together.
constexpr std::size_t kThroughputBytes = 64u << 20;
constexpr std::size_t kStreamedBytes = 256u << 20;
const std::string kPlan = "7d1c5a3e-0b6f-4c1a-9a57-2f3e4d5c6b7a";
using Clock = std::chrono::steady_clock;

void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

// 32 bytes, as AES-256 needs, made by a simple rule (1, 4, 7 and so on up to 94). A fixed key lets
// the codec's output be compared with the direct one byte for byte.
const std::vector<unsigned char>& key() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> k(32);
        for (std::size_t i = 0; i < k.size(); ++i)
            k[i] = static_cast<unsigned char>(i * 3 + 1);
        return k;
    }();
    return bytes;
}

// One AES block of 16 bytes, shared by both sides for the same reason as the key.
const std::vector<unsigned char> kIv(16, 0x5a);

// A new cipher for each codec. It has to match EVP_aes_256_cbc with the same key and vector in the
// direct loops, or the comparisons fail.
Poco::Crypto::Cipher::Ptr cipher() {
    return Poco::Crypto::CipherFactory::defaultFactory().createCipher(
        Poco::Crypto::CipherKey("aes-256-cbc", key(), kIv));
}

// A plain catalog with 20,000 files, repeated to `size` bytes.
std::string catalogLikeData(std::size_t size) {
    // The catalog is built once and reused for the later sizes, so its cost falls on the first
    // caller, outside the timed parts.
    static const std::string catalog = [] {
        test::XdgEnvironment env;
        Poco::Data::SQLite::Connector::registerConnector();
        const std::string path = env.root() + "/catalog.db";
        {
            Poco::Data::Session session("SQLite", data::makeSqliteUri(path, "cache=private"));
            require(data::createBackupTables(session), "catalog tables");
            // The plan and the file type go in before the files, whose rows name them.
            session << "INSERT INTO BackupPlan(backupPlanGUID, name, replicationCntDesired, maxFileSize, "
                       "sharingPolicy) VALUES(?, 'Documents', 1, 100, 0)",
                bind(kPlan), now;
            session << "INSERT OR IGNORE INTO FileType(ID, name, replicationDelta) VALUES(1, 'Document', 0)", now;
            std::vector<data::FileInfo> files(20000);
            for (std::size_t i = 0; i < files.size(); ++i) {
                char source[80];
                // Spreads the files over 500 folders, 40 in each: file 0 and file 500 both land in
                // folder000.
                std::snprintf(source, sizeof source, "C:\\Users\\me\\Documents\\folder%03zu\\file%06zu.dat", i % 500,
                              i);
                files[i].backupPlanGUID = kPlan;
                files[i].sourcePath = source;
                // The name is what follows the last backslash, such as "file000500.dat".
                files[i].name = files[i].sourcePath.substr(files[i].sourcePath.rfind('\\') + 1);
                files[i].type = data::FileInfo::File;
                files[i].status = 1;
                files[i].fileTypeID = 1;
                files[i].numVersions = 1;
                files[i].latestFileVersionNum = 1;
                files[i].latestFileSize = static_cast<Poco::Int64>(4096 * (i % 100));
            }
            require(data::FileInfoStore(&session).createFileInfo(files), "catalog files");
        }
        // Read after the scope above has closed the session, so the file is no longer in use by
        // it.
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }();
    std::string data;
    data.reserve(size);
    // The last copy is cut to fit: a catalog of 5 MiB would go in 12 times whole and then with its
    // first 4 MiB, to make exactly 64 MiB.
    while (data.size() < size)
        data.append(catalog, 0, std::min(catalog.size(), size - data.size()));
    return data;
}

// zlib, AES-256-CBC and SHA-1 by hand, in 8192-byte steps.
std::string directEncode(const std::string& plain) {
    z_stream zs{};
    require(deflateInit(&zs, Z_DEFAULT_COMPRESSION) == Z_OK, "deflateInit");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    require(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key().data(), kIv.data()) == 1, "encrypt init");
    SHA_CTX sha;
    SHA1_Init(&sha);
    std::string out;
    // The cipher can give out up to a block more than it was given, as it may hold bytes from the
    // call before; the extra 32 bytes leave room for that.
    std::vector<unsigned char> compressed(kStep), encrypted(kStep + 32);
    // The digest is taken over the encrypted bytes, not the plain ones. A call may yield fewer
    // bytes than it got: of 20 bytes, 16 come out and 4 wait for the next call.
    auto encrypt = [&](const unsigned char* data, int size) {
        int n = 0;
        EVP_EncryptUpdate(ctx, encrypted.data(), &n, data, size);
        SHA1_Update(&sha, encrypted.data(), static_cast<std::size_t>(n));
        out.append(reinterpret_cast<const char*>(encrypted.data()), static_cast<std::size_t>(n));
    };
    // The end test is inside the loop so that empty input still makes one pass with Z_FINISH,
    // which writes a valid empty zlib stream. For 64 MiB there are 8,192 passes.
    for (std::size_t offset = 0;; offset += kStep) {
        const bool last = offset + kStep >= plain.size();
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data() + std::min(offset, plain.size())));
        zs.avail_in = static_cast<uInt>(std::min(kStep, plain.size() - std::min(offset, plain.size())));
        int result;
        // A full output buffer means that deflate may have more to give, so it is called again. On
        // the last step it must go on until Z_STREAM_END, or the end of the stream would be
        // missing.
        do {
            zs.next_out = compressed.data();
            zs.avail_out = kStep;
            result = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
            encrypt(compressed.data(), static_cast<int>(kStep - zs.avail_out));
        } while (zs.avail_out == 0 || (last && result != Z_STREAM_END));
        if (last)
            break;
    }
    int n = 0;
    // Writes the last block with its padding of 1 to 16 bytes, which has to be hashed and appended
    // like the rest.
    EVP_EncryptFinal_ex(ctx, encrypted.data(), &n);
    SHA1_Update(&sha, encrypted.data(), static_cast<std::size_t>(n));
    out.append(reinterpret_cast<const char*>(encrypted.data()), static_cast<std::size_t>(n));
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1_Final(digest, &sha);
    // Keeps the compiler from dropping the hashing, since the digest is not returned.
    benchmark::DoNotOptimize(digest);
    deflateEnd(&zs);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Reverses directEncode without checking a digest. `plainSize` serves to reserve the output, not
// to limit it.
std::string directDecode(const std::string& encoded, std::size_t plainSize) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    require(EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key().data(), kIv.data()) == 1, "decrypt init");
    z_stream zs{};
    require(inflateInit(&zs) == Z_OK, "inflateInit");
    std::string out;
    out.reserve(plainSize);
    std::vector<unsigned char> decrypted(kStep + 32), inflated(kStep);
    // One decrypted piece can expand to many buffers of 8,192 bytes, so inflate runs until it
    // leaves part of the buffer unused.
    auto inflateAll = [&](unsigned char* data, int size) {
        zs.next_in = data;
        zs.avail_in = static_cast<uInt>(size);
        do {
            zs.next_out = inflated.data();
            zs.avail_out = kStep;
            inflate(&zs, Z_NO_FLUSH);
            out.append(reinterpret_cast<const char*>(inflated.data()), kStep - zs.avail_out);
        } while (zs.avail_out == 0);
    };
    for (std::size_t offset = 0; offset < encoded.size(); offset += kStep) {
        int n = 0;
        // Decryption holds back the latest full block, as it might be the padded last one;
        // EVP_DecryptFinal_ex below releases it.
        EVP_DecryptUpdate(ctx, decrypted.data(), &n, reinterpret_cast<const unsigned char*>(encoded.data() + offset),
                          static_cast<int>(std::min(kStep, encoded.size() - offset)));
        inflateAll(decrypted.data(), n);
    }
    int n = 0;
    // Fails when the padding is wrong, as with a different key or damaged data.
    require(EVP_DecryptFinal_ex(ctx, decrypted.data(), &n) == 1, "decrypt final");
    inflateAll(decrypted.data(), n);
    inflateEnd(&zs);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Appends what is written to a string, as the direct loops do.
class StringSink : public std::ostream {
public:
    // The base class is constructed before buffer_, so it starts with no buffer. Setting the
    // buffer here also clears the error state that a null one leaves, without which writes would
    // fail.
    explicit StringSink(std::string& text) : std::ostream(nullptr), buffer_(text) { rdbuf(&buffer_); }

private:
    struct Buffer : std::streambuf {
        explicit Buffer(std::string& t) : text(t) {}
        // Blocks go straight to the string, with no buffer between that would cost the codec an
        // extra copy.
        std::streamsize xsputn(const char* data, std::streamsize size) override {
            text.append(data, static_cast<std::size_t>(size));
            return size;
        }
        // There is no put area, so single characters arrive here one by one. The return value must
        // differ from eof, or the stream would take the write as failed.
        int_type overflow(int_type c) override {
            if (!traits_type::eq_int_type(c, traits_type::eof()))
                text.push_back(traits_type::to_char_type(c));
            return traits_type::not_eof(c);
        }
        std::string& text;
    };
    Buffer buffer_;
};

double secondsOf(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Totals {
    double codec = 0;
    double direct = 0;

    // The codec's time becomes the iteration's official time; the direct time is kept for the
    // counters alone.
    void add(benchmark::State& state, double codecSeconds, double directSeconds) {
        state.SetIterationTime(codecSeconds);
        codec += codecSeconds;
        direct += directSeconds;
    }
    void report(benchmark::State& state) const {
        const double mebibytes = 64.0 * static_cast<double>(state.iterations());
        state.counters["codec_MiB/s"] = mebibytes / codec;
        state.counters["direct_MiB/s"] = mebibytes / direct;
        // Both sides handle the same amount of data, so the ratio of the rates is the inverse
        // ratio of the times: 1.8 s direct against 2.0 s for the codec gives 0.9.
        state.counters["codec/direct"] = direct / codec;
    }
};

void BM_EncodeCatalog64MiB(benchmark::State& state) {
    const std::string plain = catalogLikeData(kThroughputBytes);
    Totals totals;
    for (auto _ : state) {
        std::string encoded;
        // Both encodings run in the same iteration, so a change in machine load affects them more
        // evenly than separate benchmarks would.
        const double direct = secondsOf([&] { encoded = directEncode(plain); });
        std::string viaCodec;
        const double codec = secondsOf([&] {
            // Making the cipher and the codec is timed, just as the direct side's set-up is.
            MetaChunkCodec codec(cipher());
            Poco::MemoryInputStream in(plain.data(), plain.size());
            StringSink out(viaCodec);
            std::string signature;
            std::int32_t size = 0;
            require(codec.encode(in, 1, signature, out, size), "encode");
        });
        // Checked outside the timed work. Equal bytes show that both sides did the same
        // compression and encryption, without which the ratio would mean little.
        require(viaCodec == encoded, "codec and direct encoding differ");
        totals.add(state, codec, direct);
    }
    totals.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kThroughputBytes));
}
BENCHMARK(BM_EncodeCatalog64MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_DecodeCatalog64MiB(benchmark::State& state) {
    const std::string plain = catalogLikeData(kThroughputBytes);
    // The codec decodes what the direct loop encoded, so its reading is checked against zlib and
    // OpenSSL and not against its own writing.
    const std::string encoded = directEncode(plain);
    Totals totals;
    for (auto _ : state) {
        std::string decoded;
        const double direct = secondsOf([&] { decoded = directDecode(encoded, plain.size()); });
        std::string viaCodec;
        // Reserved as in directDecode, so that a growing string does not slow the codec's side.
        viaCodec.reserve(plain.size());
        const double codec = secondsOf([&] {
            MetaChunkCodec codec(cipher());
            Poco::MemoryInputStream in(encoded.data(), encoded.size());
            StringSink out(viaCodec);
            require(codec.decode(in, out), "decode");
        });
        require(viaCodec == plain && decoded == plain, "decoding differs");
        totals.add(state, codec, direct);
    }
    totals.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kThroughputBytes));
}
BENCHMARK(BM_DecodeCatalog64MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Reads one number from this process's status; std::stol skips the blanks before it and stops at
// the unit. Gives -1 if the field is absent.
long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

void BM_EncodeFileStream256MiBMemory(benchmark::State& state) {
    test::XdgEnvironment env;
    const std::string input = env.root() + "/plain.bin";
    const std::string output = env.root() + "/encoded.bin";
    {
        // Written as 16 blocks of 16 MiB in a scope of its own, so the block is freed and the file
        // closed before the measurement.
        const std::string block = catalogLikeData(16u << 20);
        std::ofstream file(input, std::ios::binary);
        for (std::size_t written = 0; written < kStreamedBytes; written += block.size())
            file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak resident size
        // Taken after the reset and before the streams and the codec exist, so their buffers count
        // as growth.
        const long before = statusKiB("VmRSS");
        {
            std::ifstream in(input, std::ios::binary);
            std::ofstream out(output, std::ios::binary | std::ios::trunc);
            MetaChunkCodec codec(cipher());
            std::string signature;
            std::int32_t size = 0;
            require(codec.encode(in, 1, signature, out, size), "encode");
        }
        // Uses the peak and not the current size, so memory that was freed before this line still
        // counts. A peak 12,288 KiB above the start is reported as 12.
        state.counters["rss_growth_MiB"] = static_cast<double>(statusKiB("VmHWM") - before) / 1024.0;
    }
}
BENCHMARK(BM_EncodeFileStream256MiBMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace zarv
