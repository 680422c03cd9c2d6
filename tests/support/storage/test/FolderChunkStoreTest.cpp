// The folder store's packs as a chunk gains and loses holders, across
// restarts (a store made again on the same folder), and when writes fail.
#include "StorageServiceDoubleChunks.h"
#include "XdgEnvironment.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>

namespace zarv::test {
namespace {

namespace fs = std::filesystem;

// Durable enough for a test: the page cache outlives nothing here.
class NoSync : public PackSync {
public:
    // Flushes nothing, so a restart in these tests is only a new store reading what an earlier one
    // wrote to the same folder.
    void sync(const std::vector<const PackFile*>&, const std::vector<std::string>&) override {}
};

// Bodies written whole with their record, and bodies written as they arrive.
class FolderChunkStoreTest : public ::testing::TestWithParam<std::size_t> {
protected:
    // Each call reads the folder afresh. In `store = open()` the new store is built before the old
    // one is destroyed, so for a moment both exist on the folder.
    std::unique_ptr<FolderChunkStore> open() const {
        return std::make_unique<FolderChunkStore>(folder, FolderKeeping{false, std::make_shared<NoSync>()});
    }

    // A PUT as the program makes it: the body staged as it arrives.
    static void put(DoubleChunkStore& store, const DoubleChunkStore::Key& key, const std::string& bytes,
                    const std::string& owner, const std::string& signature) {
        DoubleChunk chunk;
        chunk.owner = owner;
        chunk.signature = signature;
        // A null result means the store wants the body whole, in chunk.bytes. Otherwise the body
        // goes in through append and chunk.bytes stays empty, so it is never handed over twice.
        std::unique_ptr<StagedBytes> staged = store.stage(key, bytes.size());
        if (staged)
            staged->append(bytes.data(), bytes.size());
        else
            chunk.bytes = bytes;
        store.hold(key, std::move(chunk), std::move(staged));
    }

    // Sums every file in the folder, not just those packCount counts, so the result is at least
    // the size of the largest pack.
    std::uintmax_t packBytes() const {
        std::uintmax_t total = 0;
        for (const auto& entry : fs::directory_iterator(folder + "/chunks"))
            total += entry.file_size();
        return total;
    }

    // Counts only files to which numberOf gives a nonzero number, so whatever else lies in the
    // folder does not count.
    std::size_t packCount() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(folder + "/chunks"))
            count += PackFile::numberOf(entry.path()) != 0 ? 1 : 0;
        return count;
    }

    // Declared before folder, whose initializer calls env.root(): members are initialized in the
    // order they are declared.
    XdgEnvironment env;
    std::string folder = env.root() + "/storage";
    const DoubleChunkStore::Key key{"pool", std::string(40, 'a'), 1};
    const std::string bytes = std::string(GetParam(), 'x');
};

TEST_P(FolderChunkStoreTest, EachHolderOfAChunkAddsOneSmallEntryAndAllSurviveARestart) {
    constexpr int kHolders = 1000;
    const std::string owner = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    {
        auto store = open();
        put(*store, key, bytes, owner, "v0");
        // What one PUT costs beyond its body, any fixed overhead included; the unit for the bound
        // below.
        const std::uintmax_t oneHolderRecord = packBytes() - bytes.size();
        for (int i = 1; i < kHolders; ++i)
            put(*store, key, bytes, owner, "v" + std::to_string(i));
        put(*store, key, bytes, owner, "v7"); // held already: nothing new
        // Allows twice one body plus a record per holder. With records of 300 bytes and a 64 KiB
        // body that is 2 * (300,000 + 65,536) = 731,072 bytes, while a body kept per holder would
        // take over 65 million. Rewriting the whole holder list at each PUT would grow with the
        // square of the count and fail too.
        EXPECT_LE(packBytes(), 2 * (kHolders * oneHolderRecord + bytes.size()));
        EXPECT_EQ(static_cast<std::size_t>(kHolders), store->find(key)->holders.size());
    }
    auto store = open();
    const auto chunk = store->find(key);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(bytes, chunk->bytes);
    EXPECT_EQ(static_cast<std::size_t>(kHolders), chunk->holders.size());
    EXPECT_EQ(DoubleChunkStore::Release::NotHolder, store->release(key, "someone else", "v1"));
    // The owner decides the answer, not the signature: a known owner is told Released even for a
    // signature it never PUT, and v999 must still be there after the loop.
    EXPECT_EQ(DoubleChunkStore::Release::Released, store->release(key, owner, "v-never"));
    // Stops at v998, so that exactly one holder, v999, keeps the chunk alive over the restart.
    for (int i = 0; i < kHolders - 1; ++i)
        EXPECT_EQ(DoubleChunkStore::Release::Released, store->release(key, owner, "v" + std::to_string(i)));
    store = open();
    ASSERT_TRUE(store->contains(key));
    EXPECT_EQ((std::set<std::pair<std::string, std::string>>{{owner, "v" + std::to_string(kHolders - 1)}}),
              store->find(key)->holders);
    EXPECT_EQ(DoubleChunkStore::Release::Released, store->release(key, owner, "v" + std::to_string(kHolders - 1)));
    EXPECT_FALSE(store->contains(key));
    // The removal itself must be on disk, or the earlier records would bring the chunk back here.
    store = open();
    EXPECT_FALSE(store->contains(key));
    // Released, then PUT again: stored anew with its bytes.
    put(*store, key, bytes, owner, "again");
    store = open();
    ASSERT_TRUE(store->find(key));
    EXPECT_EQ(bytes, store->find(key)->bytes);
}

TEST_P(FolderChunkStoreTest, RefusedWritesBeginNoNewPackAndEmptyPacksGoOnRestart) {
    auto store = open();
    put(*store, key, bytes, "owner", "first");
    const std::size_t packs = packCount();
    // A full disk as the process meets it: writes past this size fail.
    const auto full = static_cast<rlim_t>(packBytes() + 1000);
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error the store
    // can report.
    const auto ignored = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit before {};
    ::getrlimit(RLIMIT_FSIZE, &before);
    struct rlimit limit = before;
    // Only the soft limit is lowered, so it can be raised again without privileges. It holds for
    // the whole process until restored.
    limit.rlim_cur = full;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limit));
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        try {
            put(*store, {"pool", std::to_string(i), 1}, bytes, "owner", "v");
        } catch (const std::exception&) {
            ++refused;
        }
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, ignored);
    EXPECT_EQ(20, refused);
    EXPECT_EQ(packs, packCount());
    // With room again the same pack takes the PUT, so the refused writes did not spoil it.
    put(*store, {"pool", "after", 1}, bytes, "owner", "v");
    EXPECT_EQ(packs, packCount());

    // An empty file with a pack's name, as a start may find it; the next open must remove it.
    std::ofstream(folder + "/chunks/" + PackFile::fileName(99)).close();
    store = open();
    EXPECT_FALSE(fs::exists(folder + "/chunks/" + PackFile::fileName(99)));
    EXPECT_TRUE(store->find(key));
    EXPECT_TRUE(store->find({"pool", "after", 1}));
    // Key "3" was among the refused PUTs, so no trace of it may turn up as a chunk.
    EXPECT_FALSE(store->contains({"pool", "3", 1}));
}

TEST_P(FolderChunkStoreTest, ARecordKeepsAnyTextItWasGivenAcrossARestart) {
    // Quotes, a backslash, a newline, a control byte and a two-byte UTF-8 letter: what a text
    // record must escape or pass through unchanged.
    const std::string owner = "o\"w\\n\ner \x01 \xc3\xa9";
    DoubleChunk chunk;
    chunk.owner = owner;
    chunk.signature = "sig \"1\"";
    chunk.replicationCount = 3;
    chunk.preferredStorageLocations = "{\"a\": [1, 2]}";
    chunk.holders = {{owner, chunk.signature}, {"other", ""}};
    chunk.bytes = bytes;
    // The temporary store is gone at the end of this statement, so the find below can only draw on
    // the folder.
    open()->put(key, chunk);
    const auto kept = open()->find(key);
    ASSERT_TRUE(kept);
    EXPECT_EQ(owner, kept->owner);
    EXPECT_EQ(chunk.signature, kept->signature);
    EXPECT_EQ(3, kept->replicationCount);
    EXPECT_EQ(chunk.preferredStorageLocations, kept->preferredStorageLocations);
    EXPECT_EQ(chunk.holders, kept->holders);
    EXPECT_EQ(bytes, kept->bytes);
}

// A kill while a body was written leaves it cut short; a start no longer
// reads every body before it serves, so such a chunk is found when it is
// asked for or when the checks after the start reach it, and a PUT of it
// then writes it anew.
TEST_P(FolderChunkStoreTest, BytesCutShortAreHeldByNoneOnceCheckedAndAPutWritesThemAnew) {
    // Swaps five characters in the middle for MARK and a digit. The length stays the same, and the
    // mark lets the test find this body inside the pack.
    const auto marked = [&](char mark) {
        std::string marked = bytes;
        marked.replace(bytes.size() / 2, 5, std::string("MARK") + mark);
        return marked;
    };
    const DoubleChunkStore::Key putAgain{"pool", std::string(40, 'b'), 1};
    const DoubleChunkStore::Key leftAlone{"pool", std::string(40, 'c'), 1};
    auto store = open();
    put(*store, key, bytes, "owner", "v");
    put(*store, putAgain, marked('1'), "owner", "v");
    put(*store, leftAlone, marked('2'), "owner", "v");
    // Closed first, so that no store has the pack open while it is edited.
    store.reset();
    {
        std::fstream pack(folder + "/chunks/" + PackFile::fileName(1), std::ios::in | std::ios::out | std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(pack)), std::istreambuf_iterator<char>());
        for (const char mark : {'1', '2'}) {
            const std::size_t at = text.find(std::string("MARK") + mark);
            ASSERT_NE(std::string::npos, at);
            pack.seekp(static_cast<std::streamoff>(at));
            // One changed byte, M to m, leaves every length as it was, so only a check of the
            // body's content can notice it.
            pack.put('m');
        }
    }

    store = open();
    // Asked for before awaitBodyChecks, so find itself must refuse the damaged body.
    EXPECT_FALSE(store->find(putAgain));
    EXPECT_EQ(bytes, store->find(key)->bytes);
    put(*store, putAgain, marked('1'), "owner", "v");
    EXPECT_EQ(marked('1'), store->find(putAgain)->bytes);
    store->awaitBodyChecks();
    EXPECT_FALSE(store->contains(leftAlone));
    // The untouched chunk and the one PUT again; leftAlone no longer counts.
    EXPECT_EQ(2u, store->size());

    // The pack now has an older, damaged body for putAgain as well as the new one; the newer must
    // win after a restart.
    store = open();
    EXPECT_EQ(marked('1'), store->find(putAgain)->bytes);
    store->awaitBodyChecks();
    EXPECT_EQ(2u, store->size());
}

// The records file beside a pack only spares a start reading the pack: cut
// anywhere, garbled or gone, the start reads what it lacks from the pack.
TEST_P(FolderChunkStoreTest, ARecordsFileCutShortGarbledOrGoneLosesNothing) {
    constexpr int kChunks = 40;
    const auto keyOf = [](int n) { return DoubleChunkStore::Key{"pool", std::to_string(n), 1}; };
    {
        auto store = open();
        for (int n = 0; n < kChunks; ++n)
            put(*store, keyOf(n), bytes, "owner", "v");
        // The release must survive too: a start that missed it would serve chunk 0 again.
        store->release(keyOf(0), "owner", "v");
    }
    const std::string records = PackFile::recordsPath(folder + "/chunks/" + PackFile::fileName(1)).string();
    const auto whole = fs::file_size(records);
    ASSERT_GT(whole, 0u);
    // Opens a store of its own and closes it on return, so each damage below is done to a folder
    // no store is using. Chunks are read before the checks are awaited, and 40 - 1 = 39 must
    // remain.
    const auto served = [&] {
        auto store = open();
        EXPECT_FALSE(store->contains(keyOf(0)));
        for (int n = 1; n < kChunks; ++n)
            EXPECT_EQ(bytes, store->find(keyOf(n))->bytes) << n;
        store->awaitBodyChecks();
        EXPECT_EQ(std::size_t(kChunks - 1), store->size());
    };
    {
        std::fstream file(records, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(whole / 2));
        file.put('\x5a');
    }
    served();
    fs::resize_file(records, whole / 3);
    served();
    fs::remove(records);
    served();
}

// 64 * 1024 is named WrittenWhole and 300 * 1024 Staged. The names must differ, so another size
// needs a name of its own here.
INSTANTIATE_TEST_SUITE_P(Bodies, FolderChunkStoreTest, ::testing::Values(64 * 1024, 300 * 1024),
                         [](const auto& info) { return info.param <= 64 * 1024 ? "WrittenWhole" : "Staged"; });

} // namespace
} // namespace zarv::test
