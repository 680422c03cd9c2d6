/*
 * Each test gets its own folder tree, a backup plan and a 32-byte key, and builds chunkers over
 * file rows with chunker(). That key goes both to the chunkers and to the decryption in
 * expectStoredChunks(), so the two must stay the same for a round trip to succeed. The checks work
 * from the outside: they read catalog rows, recorded requests, events and stored bytes through the
 * seeder, and regenerate the expected content from its seed instead of reading the file again.
 */
#pragma once

// The chunker tests' fixture: a seeded identity with one plan at the
// storage-service double, a file tree in the redirected folders, and checks of
// what a stored version left in the catalog and at the double.

#include "BackupCatalogSeeder.h"
#include "FileTreeBuilder.h"
#include "StoredChunkCheck.h"

#include "datastore/EventLogStore.h"
#include "fileprocessor/filechunker/FileChunker.h"
#include "tasks/Task.h"
#include "utils/Folders.h"

#include <Poco/DirectoryIterator.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

namespace zarv::test {

class IdleTask : public Task {
public:
    IdleTask() : Task("chunker-test", Task::BackupJob) {}
    void execute() override {}
};

class ChunkerFixture : public ::testing::Test {
protected:
    // The folder is named after the running test, so the fixture can only be constructed while a
    // test is current; otherwise current_test_info() is null.
    ChunkerFixture()
        : tree(CatalogTestProcess::folders->root() + "/" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name()) {
        plan = seed.addPlan(BackupCatalogSeeder::PlanSettings::named("chunked"));
        key = seed.poolKey();
        // Forces the length to 32 bytes: a longer pool key is cut, a shorter one is padded with
        // zeros.
        key.resize(32);
    }

    // A chunker for the file row, kept alive with it.
    std::shared_ptr<FileChunker> chunker(const data::FileInfo& file, ChunkSink sink = defaultChunkSink(),
                                         Task* job = nullptr, BytesProcessedCallback progress = {}) {
        // A std::list never moves its elements, so this row keeps its address when later calls
        // append more.
        files.push_back(file);
        return FileChunker::create(files.back(), seed.identity, std::move(sink), 2, 0, job, std::move(progress), key,
                                   locations);
    }

    std::vector<RecordedRequest> requests(const std::string& method) const {
        std::vector<RecordedRequest> found;
        // rfind with position 0 matches only at the start, making this a prefix test.
        for (const RecordedRequest& request : seed.service->requests())
            if (request.method == method && request.path.rfind("/vrapi/storage/", 0) == 0)
                found.push_back(request);
        return found;
    }

    std::vector<std::string> events() const { return seed.events(); }
    bool hasEvent(const std::string& text) const { return seed.hasEvent(text); }

    static bool temporaryFolderEmpty() {
        // A default-constructed iterator is the end, so equality means there are no entries.
        return Poco::DirectoryIterator(getPrivateTemporaryPath()) == Poco::DirectoryIterator();
    }

    // The file's only version is stored (status 2) with chunks of these
    // plaintext sizes, each at the double in the chunk format, holding the
    // slice of the file's content at its offset.
    void expectStoredChunks(const data::FileInfo& file, FileTreeBuilder::Content content, std::uint32_t contentSeed,
                            const std::vector<std::int32_t>& sizes) {
        const std::list<data::StoredFileVersion> versions = seed.catalog->versions(file);
        ASSERT_EQ(1u, versions.size());
        const data::StoredFileVersion& version = versions.front();
        EXPECT_EQ(data::StoredFileVersion::StatusStored, version.status);
        const std::list<data::ChunkInfo> chunks = seed.catalog->chunks(version);
        // Equal counts keep the size iterator in range below. A failed ASSERT leaves only this
        // function; the calling test carries on.
        ASSERT_EQ(sizes.size(), chunks.size());
        // Expected offsets are running sums: sizes 100 and 50 give offset 0 for ordinal 1 and 100
        // for ordinal 2.
        std::uint64_t offset = 0;
        int ordinal = 1;
        auto size = sizes.begin();
        for (const data::ChunkInfo& chunk : chunks) {
            SCOPED_TRACE("chunk " + std::to_string(ordinal));
            EXPECT_EQ(ordinal, chunk.ordinal);
            EXPECT_EQ(*size, chunk.size);
            EXPECT_EQ(offset, chunk.offsetInFile);
            const std::string slice = FileTreeBuilder::contentAt(content, contentSeed, offset, chunk.size);
            EXPECT_EQ(sha1Hex(slice), chunk.plainTextDigest());
            const auto stored = seed.service->chunk(seed.identity.vaultringID, chunk.dataGUID.str(), 0);
            ASSERT_TRUE(stored.has_value());
            // The chunk is named by the SHA-1 of its encrypted bytes, while the digest above
            // covers the plaintext.
            EXPECT_EQ(chunk.dataGUID.str(), sha1Hex(stored->bytes));
            EXPECT_EQ(0u, stored->bytes.size() % 16);
            const std::string zlibStream = decryptChunk(stored->bytes, key, chunk.plainTextDigest());
            ASSERT_GE(zlibStream.size(), 2u);
            EXPECT_EQ('\x78', zlibStream[0]);
            EXPECT_EQ('\x01', zlibStream[1]);
            // Strictly greater, so a 32-byte stream must occupy at least 48 stored bytes, given
            // the multiple of 16 above.
            EXPECT_GT(stored->bytes.size(), zlibStream.size());
            EXPECT_TRUE(inflateChunk(zlibStream, slice.size()) == slice);
            const std::string origin = data::makeChunkOriginID(version, chunk);
            EXPECT_TRUE(std::any_of(stored->holders.begin(), stored->holders.end(),
                                    [&](const auto& hold) { return hold.second == origin; }));
            offset += static_cast<std::uint64_t>(*size++);
            ++ordinal;
        }
    }

    BackupCatalogSeeder seed;
    FileTreeBuilder tree;
    std::string plan;
    std::vector<unsigned char> key;
    std::vector<std::string> locations;
    std::list<data::FileInfo> files;
};

} // namespace zarv::test
