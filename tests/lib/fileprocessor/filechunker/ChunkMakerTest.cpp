#include "CatalogTestProcess.h"
#include "FileTreeBuilder.h"
#include "StoredChunkCheck.h"

#include "fileprocessor/filechunker/ChunkDeflater.h"
#include "fileprocessor/filechunker/ChunkInflater.h"
#include "fileprocessor/filechunker/ChunkMaker.h"
#include "fileprocessor/filechunker/RecentChunks.h"
#include "utils/Folders.h"

#include <Poco/DirectoryIterator.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <malloc.h>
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
        bool reused = false;
    };

    Made make(const std::string& plain, ChunkBytesBudget& budget, RecentChunks* recent = nullptr) {
        return makeAt("", plain, budget, recent);
    }

    // The slice `plain` at `prefix.size()` of a file holding `prefix` before it and some bytes after it.
    Made makeAt(const std::string& prefix, const std::string& plain, ChunkBytesBudget& budget,
                RecentChunks* recent = nullptr, const std::vector<unsigned char>* otherKey = nullptr) {
        const std::string path = folder.file("slice", prefix + plain + (prefix.empty() ? "" : "after"));
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(descriptor, 0);
        std::uint64_t told = 0;
        const ChunkMaker::Progress progress = [&](std::int32_t bytes) { told += static_cast<std::uint64_t>(bytes); };
        Made made;
        {
            MadeChunk chunk;
            made.outcome = ChunkMaker(otherKey ? *otherKey : key, progress, [] { return false; }, budget, recent)
                               .make(descriptor, prefix.size(), plain.size(), chunk);
            if (made.outcome == ChunkMaker::Outcome::Made) {
                made.stored.assign(std::istreambuf_iterator<char>(chunk.stream()), {});
                EXPECT_EQ(chunk.storedSize(), made.stored.size());
                EXPECT_EQ(plain.size(), chunk.plainSize());
                made.id = chunk.idHex();
                made.plainDigest = chunk.plainDigestHex();
                made.staged = chunk.staged();
                made.reused = chunk.reused();
                EXPECT_EQ(plain.size(), told);
            }
        }
        ::close(descriptor);
        return made;
    }

    // The chunk holds `plain`: named by its bytes, encrypted under `withKey` and the plaintext's digest.
    void expectChunkOf(const std::string& plain, const Made& made, const std::vector<unsigned char>& withKey) {
        ASSERT_EQ(ChunkMaker::Outcome::Made, made.outcome);
        EXPECT_EQ(sha1Hex(plain), made.plainDigest);
        EXPECT_EQ(sha1Hex(made.stored), made.id);
        EXPECT_TRUE(inflateChunk(decryptChunk(made.stored, withKey, made.plainDigest), plain.size()) == plain);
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
        if (c.random) {
            EXPECT_LE(stream.size(), c.plain.size() + c.plain.size() / 1000 + 6);
        } else if (c.plain.size() > 1000) {
            EXPECT_LT(stream.size(), c.plain.size() * 3 / 4);
        }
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

// A slice made again within the job (another file, another offset) is the
// chunk made before, byte for byte, and what a maker without the cache makes
// of it; bytes that differ in one place, or in length, are made anew.
TEST_F(ChunkMakerTest, ASliceMadeBeforeIsTheSameChunkAgain) {
    ChunkBytesBudget roomy(64 * kMiB);
    RecentChunks recent;
    const struct {
        const char* name;
        std::string plain;
    } cases[] = {
        {"1 byte", "x"},
        {"source text", text(5000)},
        {"random", random(20000)},
        {"one whole block", FileTreeBuilder::contentAt(Content::Mixed, 3, 0, kBlock)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t hitsBefore = recent.hits();
        const Made first = make(c.plain, roomy, &recent);
        expectChunkOf(c.plain, first, key);
        EXPECT_FALSE(first.reused);
        const Made again = makeAt(random(777, 9), c.plain, roomy, &recent);
        expectChunkOf(c.plain, again, key);
        EXPECT_TRUE(again.reused);
        EXPECT_EQ(hitsBefore + 1, recent.hits());
        EXPECT_EQ(first.id, again.id);
        EXPECT_TRUE(first.stored == again.stored);

        const Made uncached = make(c.plain, roomy);
        EXPECT_EQ(first.id, uncached.id);
        EXPECT_TRUE(first.stored == uncached.stored);

        std::string changed = c.plain;
        changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 1);
        const Made other = make(changed, roomy, &recent);
        expectChunkOf(changed, other, key);
        EXPECT_FALSE(other.reused);
        const Made longer = make(c.plain + "!", roomy, &recent);
        expectChunkOf(c.plain + "!", longer, key);
        EXPECT_FALSE(longer.reused);
    }
    EXPECT_EQ(64 * kMiB, roomy.available());

    // Larger than a block: made each time, never kept.
    const std::size_t entries = recent.entries();
    const std::string large = text(kBlock + 1);
    EXPECT_FALSE(make(large, roomy, &recent).reused);
    EXPECT_FALSE(make(large, roomy, &recent).reused);
    EXPECT_EQ(entries, recent.entries());
}

TEST_F(ChunkMakerTest, ASliceMadeUnderAnotherKeyIsNeverTaken) {
    ChunkBytesBudget roomy(64 * kMiB);
    RecentChunks recent;
    const std::vector<unsigned char> otherKey(32, 0x5b);
    const std::string plain = text(3000);
    const Made first = make(plain, roomy, &recent);
    const Made underOther = makeAt("", plain, roomy, &recent, &otherKey);
    expectChunkOf(plain, underOther, otherKey);
    EXPECT_FALSE(underOther.reused);
    EXPECT_NE(first.id, underOther.id);
    // Each key finds its own.
    EXPECT_EQ(first.id, make(plain, roomy, &recent).id);
    const Made otherAgain = makeAt("", plain, roomy, &recent, &otherKey);
    EXPECT_TRUE(otherAgain.reused);
    EXPECT_EQ(underOther.id, otherAgain.id);
    EXPECT_EQ(2u, recent.hits());
}

// Without room in the byte budget a slice not found is staged, its bytes
// counted once.
TEST_F(ChunkMakerTest, ASliceNotFoundWithoutRoomIsStaged) {
    ChunkBytesBudget none(0);
    RecentChunks recent;
    const std::string plain = text(4000);
    const Made staged = make(plain, none, &recent);
    expectChunkOf(plain, staged, key);
    EXPECT_TRUE(staged.staged);
    EXPECT_FALSE(make(plain, none, &recent).reused);
}

TEST_F(ChunkMakerTest, RecentChunksStayWithinTheirBudgetTheLatestUsedKept) {
    constexpr std::size_t kBudget = kMiB;
    ChunkBytesBudget roomy(64 * kMiB);
    RecentChunks recent(kBudget, kBudget);
    const std::string firstPlain = random(20000, 100);
    const std::string secondPlain = random(20000, 101);
    make(firstPlain, roomy, &recent);
    MadeChunk held;
    {
        const std::string path = folder.file("held", firstPlain);
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(ChunkMaker::Outcome::Made, ChunkMaker(key, {}, [] { return false; }, roomy, &recent)
                                                 .make(descriptor, 0, firstPlain.size(), held));
        ::close(descriptor);
    }
    ASSERT_TRUE(held.reused());
    make(secondPlain, roomy, &recent);
    for (std::uint32_t seed = 0; seed < 100; ++seed) {
        make(random(20000, 200 + seed), roomy, &recent);
        // The second slice, used time and again, stays.
        if (seed % 10 == 0) {
            EXPECT_TRUE(make(secondPlain, roomy, &recent).reused) << seed;
        }
        EXPECT_LE(recent.heldBytes(), kBudget);
    }
    EXPECT_LT(recent.entries(), 100u);
    EXPECT_GE(recent.heldBytes(), kBudget / 2);
    // The one made last is there until the next is kept; the first, not used since, is gone.
    EXPECT_TRUE(make(random(20000, 299), roomy, &recent).reused);
    EXPECT_FALSE(make(firstPlain, roomy, &recent).reused);

    // A chunk dropped from the cache while its send is under way is still whole.
    const std::string sent(std::istreambuf_iterator<char>(held.stream()), {});
    EXPECT_EQ(held.storedSize(), sent.size());
    EXPECT_EQ(sha1Hex(sent), held.idHex());

    // A slice of more than an eighth of the budget is not kept.
    RecentChunks tiny(256 * 1024, 256 * 1024);
    make(random(10000, 7), roomy, &tiny);
    EXPECT_EQ(1u, tiny.entries());
    make(random(20000, 8), roomy, &tiny);
    EXPECT_EQ(1u, tiny.entries());
}

// Copies further apart than the budget holds, as checkouts of a project
// larger than it: a part of each copy is still found, not none.
TEST_F(ChunkMakerTest, SlicesRepeatedFurtherApartThanTheBudgetAreFoundInPart) {
    ChunkBytesBudget roomy(64 * kMiB);
    RecentChunks recent(kMiB, kMiB);
    std::vector<std::string> checkout;
    for (std::uint32_t seed = 0; seed < 50; ++seed)
        checkout.push_back(random(20000, 400 + seed));
    int found = 0;
    for (int copy = 0; copy < 4; ++copy)
        for (const std::string& plain : checkout)
            found += make(plain, roomy, &recent).reused ? 1 : 0;
    EXPECT_LE(recent.heldBytes(), kMiB);
    EXPECT_GE(found, 3 * 10) << found;
}

// A job whose slices never repeat, or seldom, keeps only the starting budget;
// one whose copies lie further apart than that grows it, a step each time the
// slices missed that it had dropped are a share of those kept, until the
// copies are found.
TEST_F(ChunkMakerTest, TheBudgetGrowsOnlyWhereSlicesRepeatFurtherApartThanItHolds) {
    ChunkBytesBudget roomy(64 * kMiB);
    RecentChunks unique(8 * kMiB, kMiB);
    for (std::uint32_t seed = 0; seed < 200; ++seed)
        EXPECT_FALSE(make(random(20000, 1000 + seed), roomy, &unique).reused);
    EXPECT_EQ(kMiB, unique.budgetInForce());
    EXPECT_LE(unique.heldBytes(), kMiB);

    // One slice in a hundred a copy of one dropped long before.
    RecentChunks seldom(8 * kMiB, kMiB);
    for (std::uint32_t seed = 0; seed < 1000; ++seed)
        make(random(20000, seed % 100 == 99 ? 5000 + seed / 100 : 5000 + seed), roomy, &seldom);
    EXPECT_EQ(kMiB, seldom.budgetInForce());

    RecentChunks repeated(8 * kMiB, kMiB);
    std::vector<std::string> checkout; // about 4 MiB kept: each 20,000 bytes and its chunk
    for (std::uint32_t seed = 0; seed < 100; ++seed)
        checkout.push_back(random(20000, 2000 + seed));
    int foundInLastCopy = 0;
    for (int copy = 0; copy < 4; ++copy)
        for (const std::string& plain : checkout)
            foundInLastCopy += make(plain, roomy, &repeated).reused && copy == 3 ? 1 : 0;
    EXPECT_GT(repeated.budgetInForce(), 4 * kMiB);
    EXPECT_LE(repeated.heldBytes(), repeated.budgetInForce());
    EXPECT_GE(foundInLastCopy, 90);
}

// The budget counts what the entries take from the allocator, even for the
// smallest slices, where the bookkeeping outweighs the bytes.
TEST(RecentChunksTest, TheBudgetBoundsTheMemoryTaken) {
    constexpr std::size_t kBudget = 2 * 1024 * 1024;
    const std::vector<unsigned char> key(32, 1);
    const std::string digest(40, 'a');
    const std::size_t before = mallinfo2().uordblks;
    {
        RecentChunks recent(kBudget, kBudget);
        for (std::uint32_t i = 0; i < 50000; ++i) {
            const std::string plain = random(40 + i % 400, i);
            recent.keep(key, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest, digest,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size() + 16 - plain.size() % 16);
        }
        EXPECT_LE(recent.heldBytes(), kBudget);
        EXPECT_GT(recent.entries(), 1000u);
        EXPECT_LE(mallinfo2().uordblks, before + kBudget) << recent.entries();
    }
}

// A job of unique slices stops paying a copy and the lock for each: past a
// window with almost none found again, only a sample is kept; once copies
// come back, the sampled ones are found and every slice is kept again.
TEST(RecentChunksTest, SlicesSeldomFoundAreKeptOnlyInASampleUntilCopiesComeBack) {
    const std::vector<unsigned char> key(32, 1);
    const std::string digest(40, 'a');
    RecentChunks recent(8 * kMiB, 8 * kMiB);
    std::uint32_t offeredHits = 0;
    // Looked up first, kept when missed, as the chunk maker does.
    const auto offer = [&](std::uint32_t seed) {
        const std::string plain = random(100, seed);
        const auto* bytes = reinterpret_cast<const unsigned char*>(plain.data());
        if (recent.find(key, bytes, plain.size()))
            return true;
        recent.keep(key, bytes, plain.size(), digest, digest, bytes, plain.size());
        return false;
    };
    for (std::uint32_t seed = 0; seed < RecentChunks::kWindowOffered; ++seed)
        ASSERT_FALSE(offer(seed));
    EXPECT_EQ(RecentChunks::kWindowOffered, recent.entries());
    for (std::uint32_t seed = 0; seed < 100 * RecentChunks::kSampledEvery; ++seed)
        offer(100000 + seed);
    // A sixteenth of them, as their contents fall.
    EXPECT_GT(recent.entries(), RecentChunks::kWindowOffered + 50);
    EXPECT_LT(recent.entries(), RecentChunks::kWindowOffered + 150);

    // Each slice twice in a row: the sampled ones are found, the budget
    // holds them all, and two windows later every copy is found.
    for (std::uint32_t seed = 0; seed < 3 * RecentChunks::kWindowOffered; ++seed) {
        offer(200000 + seed);
        offeredHits += offer(200000 + seed) && seed >= 2 * RecentChunks::kWindowOffered ? 1 : 0;
    }
    EXPECT_EQ(RecentChunks::kWindowOffered, offeredHits);
}

std::uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The slices and chunks kept are not the allocator's: kept among other
// threads' short-lived buffers they would leave its arenas holding several
// times the budget. Chunks of every size come and go far past the budget,
// and what the process holds stays within the budget's region; a chunk a
// send still holds keeps its bytes after the cache dropped it.
TEST(RecentChunksTest, TheBytesKeptLiveInARegionOfTheBudgetsSize) {
    constexpr std::size_t kBudget = 4 * kMiB;
    const std::vector<unsigned char> key(32, 1);
    const std::string digest(40, 'a');
    const std::string plain = random(200 * 1024, 5);
    const auto* bytes = reinterpret_cast<const unsigned char*>(plain.data());
    const std::size_t allocatedBefore = mallinfo2().uordblks;
    const std::uint64_t residentBefore = residentBytes();
    RecentChunks recent(kBudget, kBudget);
    // Sizes from 64 bytes to 100 KiB; the stored bytes differ from the slice's.
    const auto sizeOf = [](std::uint32_t i) -> std::size_t { return 64 + (i * 7919u) % (100 * 1024); };
    std::shared_ptr<const RecentChunk> held;
    for (std::uint32_t i = 0; i < 4000; ++i) {
        recent.keep(key, bytes + i % 1000, sizeOf(i), digest, digest, bytes + 1000 + i % 1000, sizeOf(i) + 16);
        if (i == 10)
            held = recent.find(key, bytes + 10, sizeOf(i));
    }
    ASSERT_NE(nullptr, held);
    EXPECT_GT(recent.heldBytes(), kBudget / 2);
    EXPECT_LT(mallinfo2().uordblks, allocatedBefore + recent.entries() * RecentChunks::kEntryOverhead);
    EXPECT_LT(residentBytes(), residentBefore + kBudget + kBudget / 4);
    EXPECT_EQ(nullptr, recent.find(key, bytes + 10, sizeOf(10)));
    EXPECT_EQ(0, std::memcmp(held->stored(), bytes + 1010, sizeOf(10) + 16));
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
