/*
 * Backs up small trees, then alters what was stored before restoring: one test swaps chunks for
 * the same bytes compressed by plain zlib, the other makes a chunk's row disagree with its length.
 * The replacement chunks are built here from the plain text, the fixture's key and the digest in
 * the row, stored under a new id, and the row is then pointed at that id. Restoring therefore
 * reads a catalog and a store that agree again in the first test, and a row that lies about its
 * size in the second.
 */
#include "RestoreTestSupport.h"

#include "datastore/FileInfoStore.h"

#include <openssl/evp.h>
#include <zlib.h>

namespace zarv::test {
namespace {

using namespace Poco::Data::Keywords;
using Content = FileTreeBuilder::Content;
constexpr std::uint64_t kMiB = FileTreeBuilder::kMiB;

// A slice in the format chunks were first stored in: zlib's own stream at
// its default level, then the chunk cipher.
std::string chunkAsZlibMadeIt(const std::string& plain, const std::vector<unsigned char>& key,
                              const std::string& plainTextDigestHex) {
    // compressBound() gives the worst case, so the buffer is large enough for input that does not
    // shrink. compress2() then sets length to the bytes it really wrote, and the stream is cut to
    // that.
    uLongf length = compressBound(static_cast<uLong>(plain.size()));
    std::string stream(length, '\0');
    EXPECT_EQ(Z_OK, compress2(reinterpret_cast<Bytef*>(stream.data()), &length,
                              reinterpret_cast<const Bytef*>(plain.data()), static_cast<uLong>(plain.size()),
                              Z_DEFAULT_COMPRESSION));
    stream.resize(length);
    // The first 32 hex digits of the plain text's digest are the 16 bytes of the IV. A digest
    // other than the one in the chunk's row would give a stream that decrypts wrongly at its
    // start.
    const std::vector<unsigned char> iv = fromHex(plainTextDigestHex.substr(0, 32));
    // CBC padding adds 1 to 16 bytes, so 16 spare bytes are enough: a stream of 100 bytes becomes
    // 112, one of 96 becomes 112 too.
    std::string stored(stream.size() + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(stored.data());
    int written = 0;
    int last = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EXPECT_EQ(1, EVP_EncryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()));
    EXPECT_EQ(1, EVP_EncryptUpdate(context, out, &written, reinterpret_cast<const unsigned char*>(stream.data()),
                                   static_cast<int>(stream.size())));
    EXPECT_EQ(1, EVP_EncryptFinal_ex(context, out + written, &last));
    EVP_CIPHER_CTX_free(context);
    stored.resize(static_cast<std::size_t>(written + last));
    return stored;
}

class RestoreChunkFormatTest : public RestoreFixture {
protected:
    data::FileInfo row(const std::string& path) {
        Poco::Data::Session session = seed.session();
        data::FileInfo info;
        data::FileInfoStore(&session).getFileInfo(path, plan, info);
        EXPECT_TRUE(info.isValid()) << path;
        return info;
    }
    // Reads the row afresh and takes the last version listed, so after rewriteInZlibsFormat() a
    // new call sees the changed chunk ids.
    std::list<data::ChunkInfo> chunksOf(const std::string& path) {
        return seed.catalog->chunks(seed.catalog->versions(row(path)).back());
    }
    void execute(const std::string& sql, const std::string& first, const std::string& second) {
        Poco::Data::Session session = seed.session();
        // use() binds references and not values, so the texts need named, writable copies that
        // live until now has run the statement.
        std::string a = first;
        std::string b = second;
        session << sql, use(a), use(b), now;
    }
    // Stores the chunk again as zlib made it, under the id of those bytes.
    void rewriteInZlibsFormat(const data::ChunkInfo& chunk, const std::string& plain) {
        std::optional<DoubleChunk> stored = seed.service->chunk(seed.identity.vaultringID, chunk.dataGUID.str(), 0);
        ASSERT_TRUE(stored.has_value());
        // The digest handed on is that of the plain text. Recompressing does not change it, so the
        // row's digest stays right and the id alone has to follow.
        stored->bytes = chunkAsZlibMadeIt(plain, key, chunk.plainTextDigest());
        const std::string id = sha1Hex(stored->bytes);
        seed.service->storeChunk(seed.identity.vaultringID, id, 0, *stored);
        execute("UPDATE ChunkInfo SET dataGUID = ? WHERE dataGUID = ?", id, chunk.dataGUID.str());
    }
};

TEST_F(RestoreChunkFormatTest, ChunksStoredByZlibAndByTheFastEngineBothRestoreByteForByte) {
    const std::string text = tree.file("data/text", 300000, Content::Compressible, 1);
    const std::string random = tree.file("data/random", 200000, Content::Incompressible, 2);
    const std::string mixed = tree.file("data/mixed", 3 * kMiB, Content::Mixed, 3);
    addTree(plan, tree.path("data"));
    ASSERT_TRUE(backUp(plan));
    // Both files are smaller than 1 MiB and so are one chunk each: the whole file is the plain
    // text of the front chunk.
    for (const std::string& path : {text, random}) {
        const std::string plain = readWholeFile(path);
        rewriteInZlibsFormat(chunksOf(path).front(), plain);
    }
    // One file of chunks in both formats.
    const std::list<data::ChunkInfo> mixedChunks = chunksOf(mixed);
    const data::ChunkInfo& second = *std::next(mixedChunks.begin());
    // Offset and size of the row cut exactly this chunk's slice from the file; its neighbours stay
    // as the backup stored them.
    rewriteInZlibsFormat(second, readWholeFile(mixed).substr(second.offsetInFile, static_cast<std::size_t>(second.size)));

    const std::string destination = restoreFolder("both");
    restore(restoreListOf({row(tree.path("data")).fileInfoGUID}, destination));
    EXPECT_TRUE(hasEvent("Restore operation complete: 3 files restored")) << ::testing::PrintToString(events());
    expectSameTree(tree.path("data"), destination + "/data");
}

TEST_F(RestoreChunkFormatTest, AChunkInflatingToAnotherSizeThanItsRowIsADataErrorOfItsFile) {
    const std::string longer = tree.file("data/longer", 100000, Content::Compressible, 4);
    const std::string kept = tree.file("data/kept", 100000, Content::Compressible, 5);
    addTree(plan, tree.path("data"));
    ASSERT_TRUE(backUp(plan));
    // The row claims a byte more than the chunk holds; its digest still fits the bytes.
    execute("UPDATE ChunkInfo SET size = size + 1 WHERE dataGUID = ? AND plainTextDigest = ?",
            chunksOf(longer).front().dataGUID.str(), chunksOf(longer).front().plainTextDigest());

    const std::string destination = restoreFolder("sizes");
    restore(restoreListOf({row(longer).fileInfoGUID, row(kept).fileInfoGUID}, destination));
    // The file whose size does not fit leaves nothing behind, not even a partial file, and the one
    // restored beside it is unaffected.
    EXPECT_EQ(std::vector<std::string>{"kept"}, entriesBelow(destination));
    EXPECT_TRUE(hasEvent("Failed to restore file " + destination + "/longer - contents do not match expected result"))
        << ::testing::PrintToString(events());
    EXPECT_TRUE(hasEvent("Restore operation complete: 1 files restored 1 files failed due to data error"))
        << ::testing::PrintToString(events());
}

} // namespace
} // namespace zarv::test
