#include "CatalogTestProcess.h"
#include "FileTreeBuilder.h"
#include "StoredChunkCheck.h"

#include "fileprocessor/filechunker/ChunkDeflater.h"
#include "fileprocessor/filechunker/ChunkInflater.h"
#include "fileprocessor/filechunker/ChunkMaker.h"
#include "utils/Folders.h"

#include <Poco/DirectoryIterator.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <vector>
#include <unistd.h>

namespace zarv::test {
namespace {

using Content = FileTreeBuilder::Content;
constexpr std::size_t kMiB = FileTreeBuilder::kMiB;
constexpr std::size_t kBlock = ChunkDeflater::kBlockSize;

std::string text(std::size_t size, std::uint32_t seed = 1) {
    return FileTreeBuilder::contentAt(Content::Compressible, seed, 0, size);
}
std::string random(std::size_t size, std::uint32_t seed = 2) {
    return FileTreeBuilder::contentAt(Content::Incompressible, seed, 0, size);
}

// The stream as today's chunks hold it: zlib's own, default level.
std::string zlibDefault(const std::string& plain) {
    uLongf length = compressBound(static_cast<uLong>(plain.size()));
    std::string out(length, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(plain.data()),
              static_cast<uLong>(plain.size()), Z_DEFAULT_COMPRESSION);
    out.resize(length);
    return out;
}

std::string deflateAlone(const std::string& plain) {
    ChunkDeflater deflater;
    std::string out(ChunkDeflater::streamBound(plain.size()), '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    std::size_t size = deflater.begin(bytes);
    std::size_t done = 0;
    do {
        const std::size_t block = std::min(kBlock, plain.size() - done);
        done += block;
        size += deflater.addBlock(reinterpret_cast<const unsigned char*>(plain.data()) + done - block, block,
                                  done == plain.size(), bytes + size);
    } while (done < plain.size());
    out.resize(size);
    return out;
}

struct Inflated {
    ChunkInflater::Result result = ChunkInflater::Result::NeedsInput;
    std::string plain;
    std::size_t left = 0; // bytes given after the stream's end
};

// Through the restore's inflater, the stream given in pieces and taken in a
// small output block, as a chunk arrives from the network.
Inflated inflatePieces(const std::string& stream, std::size_t piece = 1000, std::size_t room = 4096) {
    ChunkInflater& inflater = ChunkInflater::forThisThread();
    Inflated inflated;
    std::string out(room, '\0');
    for (std::size_t at = 0; at < stream.size() && inflated.result != ChunkInflater::Result::Ended; at += piece) {
        inflater.give(reinterpret_cast<const unsigned char*>(stream.data()) + at, std::min(piece, stream.size() - at));
        do {
            std::size_t produced = 0;
            inflated.result = inflater.inflate(reinterpret_cast<unsigned char*>(out.data()), room, produced);
            inflated.plain.append(out.data(), produced);
            if (inflated.result == ChunkInflater::Result::Corrupt)
                return inflated;
        } while (inflated.result == ChunkInflater::Result::OutputFull);
        inflated.left = inflater.inputLeft() + (stream.size() - std::min(stream.size(), at + piece));
    }
    return inflated;
}

class ChunkMakerTest : public ::testing::Test {
protected:
    ChunkMakerTest() : folder(CatalogTestProcess::folders->root() + "/chunkmaker") {}

    struct Made {
        ChunkMaker::Outcome outcome;
        std::string stored;
        std::string id;
        std::string plainDigest;
        bool staged = false;
    };

    Made make(const std::string& plain, ChunkBytesBudget& budget) {
        const std::string path = folder.file("slice", plain);
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(descriptor, 0);
        std::uint64_t told = 0;
        const ChunkMaker::Progress progress = [&](std::int32_t bytes) { told += static_cast<std::uint64_t>(bytes); };
        Made made;
        {
            MadeChunk chunk;
            made.outcome = ChunkMaker(key, progress, [] { return false; }, budget).make(descriptor, 0, plain.size(),
                                                                                         chunk);
            if (made.outcome == ChunkMaker::Outcome::Made) {
                made.stored.assign(std::istreambuf_iterator<char>(chunk.stream()), {});
                EXPECT_EQ(chunk.storedSize(), made.stored.size());
                EXPECT_EQ(plain.size(), chunk.plainSize());
                made.id = chunk.idHex();
                made.plainDigest = chunk.plainDigestHex();
                made.staged = chunk.staged();
                EXPECT_EQ(plain.size(), told);
            }
        }
        ::close(descriptor);
        return made;
    }

    FileTreeBuilder folder;
    const std::vector<unsigned char> key = std::vector<unsigned char>(32, 0x5a);
};

TEST_F(ChunkMakerTest, EveryKindOfSliceIsOneZlibStreamEncryptedAndNamedByItsBytes) {
    struct Case {
        const char* name;
        std::string plain;
        bool random; // stored, not compressed
    };
    const Case cases[] = {
        {"1 byte", "x", false},
        {"text", text(300000), false},
        {"random", random(300000), true},
        {"random of 64 KiB", random(65536), true},
        {"half random then zeros", random(kMiB / 2) + std::string(kMiB / 2, '\0'), false},
        {"random then compressible", random(3 * kBlock / 2) + text(3 * kBlock / 2), false},
        {"compressible then random", text(3 * kBlock / 2) + random(3 * kBlock / 2), false},
        {"a 1 MiB slice", FileTreeBuilder::contentAt(Content::Mixed, 3, 0, kMiB), false},
        {"a multiple of the block size", FileTreeBuilder::contentAt(Content::Mixed, 4, 0, 3 * kBlock), false},
        {"a 50 MiB slice", FileTreeBuilder::contentAt(Content::Mixed, 5, 0, 50 * kMiB), false},
    };
    ChunkBytesBudget roomy(64 * kMiB);
    ChunkBytesBudget none(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Made made = make(c.plain, roomy);
        ASSERT_EQ(ChunkMaker::Outcome::Made, made.outcome);
        EXPECT_FALSE(made.staged);
        EXPECT_EQ(sha1Hex(c.plain), made.plainDigest);
        EXPECT_EQ(sha1Hex(made.stored), made.id);
        EXPECT_EQ(0u, made.stored.size() % 16);
        const std::string stream = decryptChunk(made.stored, key, made.plainDigest);
        ASSERT_GE(stream.size(), 6u);
        EXPECT_EQ(std::string("\x78\x01"), stream.substr(0, 2));
        EXPECT_TRUE(inflateChunk(stream, c.plain.size()) == c.plain) << "zlib's inflate";
        if (c.random)
            EXPECT_LE(stream.size(), c.plain.size() + c.plain.size() / 1000 + 6);
        else if (c.plain.size() > 1000)
            EXPECT_LT(stream.size(), c.plain.size() * 3 / 4);
        EXPECT_EQ(64 * kMiB, roomy.available());

        // The same slice gives the same chunk again, in memory or staged.
        EXPECT_EQ(made.id, make(c.plain, roomy).id);
        const Made staged = make(c.plain, none);
        EXPECT_TRUE(staged.staged);
        EXPECT_TRUE(staged.stored == made.stored);
        EXPECT_EQ(Poco::DirectoryIterator(getPrivateTemporaryPath()), Poco::DirectoryIterator());

        // The restore's inflater reads the new stream and today's.
        const Inflated fast = inflatePieces(stream);
        EXPECT_EQ(ChunkInflater::Result::Ended, fast.result);
        EXPECT_TRUE(fast.plain == c.plain);
        const Inflated today = inflatePieces(zlibDefault(c.plain), 65536, 256 * 1024);
        EXPECT_EQ(ChunkInflater::Result::Ended, today.result);
        EXPECT_TRUE(today.plain == c.plain);
    }
}

TEST(ChunkDeflaterTest, TheEmptyInputIsAStreamOfNothing) {
    const std::string stream = deflateAlone("");
    EXPECT_EQ(std::string("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11), stream);
    EXPECT_EQ("", inflateChunk(stream, 0));
    const Inflated inflated = inflatePieces(stream);
    EXPECT_EQ(ChunkInflater::Result::Ended, inflated.result);
    EXPECT_EQ("", inflated.plain);
}

TEST(ChunkInflaterTest, DamagedStreamsAreCorruptOrUnended) {
    const std::string good = deflateAlone(text(200000) + random(100000));
    std::string badTrailer = good;
    badTrailer.back() = static_cast<char>(badTrailer.back() ^ 1);
    std::string badHeader = good;
    badHeader[0] = 0x79;
    std::string badData = good;
    badData[1000] = static_cast<char>(badData[1000] ^ 0x55);
    EXPECT_EQ(ChunkInflater::Result::Corrupt, inflatePieces(badTrailer).result);
    EXPECT_EQ(ChunkInflater::Result::Corrupt, inflatePieces(badHeader).result);
    EXPECT_EQ(ChunkInflater::Result::Corrupt, inflatePieces(badData).result);
    EXPECT_NE(ChunkInflater::Result::Ended, inflatePieces(good.substr(0, good.size() - 1)).result);

    const Inflated trailing = inflatePieces(good + "more", good.size() + 4);
    EXPECT_EQ(ChunkInflater::Result::Ended, trailing.result);
    EXPECT_EQ(4u, trailing.left);
}

TEST_F(ChunkMakerTest, ABudgetTooSmallForTheSliceStagesItAndAShortFileIsAChange) {
    ChunkBytesBudget small(2 * kMiB);
    const std::string plain = random(3 * kMiB);
    const Made made = make(plain, small);
    ASSERT_EQ(ChunkMaker::Outcome::Made, made.outcome);
    EXPECT_TRUE(made.staged);
    EXPECT_EQ(2 * kMiB, small.available());

    const std::string path = folder.file("short", "only a few bytes");
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    MadeChunk chunk;
    EXPECT_EQ(ChunkMaker::Outcome::Changed,
              ChunkMaker(key, {}, [] { return false; }, small).make(descriptor, 0, 100, chunk));
    const std::vector<unsigned char> shortKey(16, 1);
    EXPECT_EQ(ChunkMaker::Outcome::CipherFailure,
              ChunkMaker(shortKey, {}, [] { return false; }, small).make(descriptor, 0, 5, chunk));
    ::close(descriptor);
}

TEST(ChunkBytesBudgetTest, BuffersGivenBackServeTheNextChunksWithinTheBudget) {
    ChunkBytesBudget budget(10 * kMiB);
    unsigned char* first = nullptr;
    {
        const ChunkBytesBudget::Lease lease = budget.tryTake(6 * kMiB - 100);
        ASSERT_TRUE(lease);
        EXPECT_GE(lease.capacity(), 6 * kMiB - 100);
        first = lease.data();
    }
    EXPECT_EQ(10 * kMiB, budget.available());
    const ChunkBytesBudget::Lease again = budget.tryTake(6 * kMiB - 50);
    EXPECT_EQ(first, again.data());
    EXPECT_FALSE(budget.tryTake(5 * kMiB));
    const ChunkBytesBudget::Lease rest = budget.tryTake(4 * kMiB);
    EXPECT_TRUE(rest);
    EXPECT_EQ(0u, budget.available());
}

// Chunks of ever larger sizes, one at a time, keep no more than the largest
// of them; a kept buffer up to twice as large serves a smaller chunk.
TEST(ChunkBytesBudgetTest, KeptBuffersStayWithinWhatTheChunksInFlightNeeded) {
    ChunkBytesBudget budget(64 * kMiB);
    for (std::size_t mib = 1; mib <= 8; ++mib) {
        ASSERT_TRUE(budget.tryTake(mib * kMiB - 100));
        EXPECT_LE(budget.held(), mib * kMiB) << mib << " MiB";
    }
    const ChunkBytesBudget::Lease five = budget.tryTake(5 * kMiB);
    EXPECT_EQ(8 * kMiB, five.capacity());
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(budget.tryTake(3000));
    EXPECT_LE(budget.held(), 8 * kMiB + 4096);
}

// Between jobs the kept buffers are freed; leases out at that moment are
// left alone and still counted until they come back.
TEST(ChunkBytesBudgetTest, ReleasingTheKeptBuffersLeavesLeasesAlone) {
    ChunkBytesBudget budget(10 * kMiB);
    ChunkBytesBudget::Lease held = budget.tryTake(4 * kMiB);
    ASSERT_TRUE(held);
    budget.tryTake(6 * kMiB); // given back at once, kept
    budget.releaseKept();
    EXPECT_EQ(6 * kMiB, budget.available());
    held.data()[4 * kMiB - 1] = 1;
    held = ChunkBytesBudget::Lease();
    EXPECT_EQ(10 * kMiB, budget.available());
    EXPECT_TRUE(budget.tryTake(10 * kMiB));
}

std::uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Buffers the budget does not keep, and kept ones once released, leave the
// process at once, also after a large one freed before (the allocator would
// keep such sizes in its heap).
TEST(ChunkBytesBudgetTest, BuffersFreedLeaveTheResidentSet) {
    ChunkBytesBudget budget(64 * kMiB);
    {
        const ChunkBytesBudget::Lease large = budget.tryTake(30 * kMiB);
        std::memset(large.data(), 1, large.capacity());
    }
    budget.releaseKept();
    std::vector<ChunkBytesBudget::Lease> leases;
    for (int i = 0; i < 8; ++i) {
        leases.push_back(budget.tryTake(4 * kMiB));
        ASSERT_TRUE(leases.back());
        std::memset(leases.back().data(), 1, leases.back().capacity());
    }
    const std::uint64_t touched = residentBytes();
    leases.clear();
    budget.releaseKept();
    EXPECT_EQ(0u, budget.held());
    EXPECT_LE(residentBytes() + 24 * kMiB, touched);
}

} // namespace
} // namespace zarv::test
