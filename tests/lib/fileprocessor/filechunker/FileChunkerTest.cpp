/*
 * Builds files in a test tree, runs chunkers over them against a scripted storage service, and
 * checks what the catalog and the service hold afterwards. The usual path is to make a file, add
 * its record to the catalog, make a chunker for that record, run it, and read back versions,
 * chunks and recorded requests. Sinks and read callbacks handed to the chunker let a case step in
 * during a run, to cancel it, throw, or change the file. Several cases then check that a run which
 * ended early leaves no version behind and the file marked as changed.
 */
#include "ChunkerTestSupport.h"
#include "FileText.h"
#include "TraceCapture.h"
#include "WithoutDacOverride.h"
#include "WriteLockHolder.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "utils/NotificationCenter.h"

#include <Poco/Exception.h>

#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace zarv::test {
namespace {

using Content = FileTreeBuilder::Content;
constexpr std::uint64_t kMiB = FileTreeBuilder::kMiB;

class FileChunkerTest : public ChunkerFixture {
protected:
    int count(const std::string& table) const { return seed.count(table); }

    // The file's row and version state after a failed run that had added a
    // version: nothing left in the catalog, the file taken again next time.
    void expectAbandoned(const data::FileInfo& file) {
        EXPECT_TRUE(seed.catalog->versions(file).empty());
        EXPECT_EQ(0, count("ChunkInfo"));
        // This proves something for files made by unchangedFile: their row was saved with
        // hasChanged false, so a true value here was written by the failed run.
        EXPECT_TRUE(seed.reread(file).hasChanged);
        EXPECT_TRUE(temporaryFolderEmpty());
    }

    // Saves the record with hasChanged cleared and returns it as the catalog gives it back.
    // expectAbandoned needs this start: with the flag already set, it could not tell a run that
    // marks the file again from one that leaves the row alone.
    data::FileInfo unchangedFile(const std::string& path) {
        data::FileInfo file = seed.addFile(plan, path);
        file.hasChanged = false;
        seed.save(file);
        return seed.reread(file);
    }
};

TEST_F(FileChunkerTest, PoliciesAndChunkSizesAtTheDoubleAndInTheCatalog) {
    struct Case {
        std::uint64_t size;
        std::vector<std::int32_t> chunks;
    };
    // A file of 10485761 bytes is cut into tenths rounded up: 1048576.1 becomes 1048577. Nine such
    // chunks make 9437193 bytes, which leaves 1048568 for the tenth.
    std::vector<std::int32_t> large(9, 1048577);
    large.push_back(1048568);
    const Case cases[] = {
        {1048575, {1048575}},
        {1048576, {1048576}},
        {1048577, {1048576, 1}},
        {10485761, large},
        {104857600, {52428800, 52428800}},
    };
    // A new seed for each size gives the files different bytes. Equal slices would share one
    // stored chunk, and a case could then pass on a chunk that an earlier case had stored.
    std::uint32_t contentSeed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        const std::string path = tree.file("f" + std::to_string(c.size), c.size, Content::Mixed, contentSeed);
        const data::FileInfo file = seed.addFile(plan, path);
        // The local variable hides the fixture's method of the same name from its own initializer
        // on, so the call needs this-> to reach the method.
        auto chunker = this->chunker(file);
        ASSERT_TRUE(chunker);
        EXPECT_EQ(c.size, chunker->policy()->fileSize());
        ASSERT_TRUE(chunker->run()) << chunker->failureModeText();
        EXPECT_EQ(FileChunker::kNotFailed, chunker->failureMode());
        expectStoredChunks(file, Content::Mixed, contentSeed, c.chunks);
        ::unlink(path.c_str());
        ++contentSeed;
    }
    EXPECT_TRUE(temporaryFolderEmpty());
}

TEST_F(FileChunkerTest, AnEmptyFileIsAStoredVersionWithoutChunks) {
    const data::FileInfo file = seed.addFile(plan, tree.file("empty", 0));
    int sinkCalls = 0;
    // The sink counts its calls and returns true, so an unexpected call would not fail the run but
    // would show in the count checked at the end.
    auto chunker = this->chunker(file, [&](auto&&...) { return ++sinkCalls > 0; });
    ASSERT_TRUE(chunker->run());
    ASSERT_EQ(1u, seed.catalog->versions(file).size());
    EXPECT_EQ(data::StoredFileVersion::StatusStored, seed.catalog->versions(file).front().status);
    EXPECT_EQ(0, count("ChunkInfo"));
    EXPECT_EQ(0, sinkCalls);
}

// Undoes the stored form with an independent program: AES-256-CBC with the raw key, then zlib. The
// IV is the first 32 hex digits of the plain text's digest, which are the 16 bytes of one AES
// block. The catalog row and the key are therefore enough to read a chunk back.
TEST_F(FileChunkerTest, AChunkDecryptsWithTheOpensslToolAndItsOwnDigest) {
    // 200000 bytes are below the 1048576 of a small file's chunk, so the version has a single
    // chunk and front() covers the whole file.
    const std::string path = tree.file("f", 200000, Content::Compressible, 7);
    const data::FileInfo file = seed.addFile(plan, path);
    ASSERT_TRUE(chunker(file)->run());
    const data::ChunkInfo chunk = seed.catalog->chunks(seed.catalog->versions(file).front()).front();
    const auto stored = seed.service->chunk(seed.identity.vaultringID, chunk.dataGUID.str(), 0);
    ASSERT_TRUE(stored.has_value());
    EXPECT_LT(stored->bytes.size(), 200000u / 4); // compressed before it was encrypted

    writeWholeFile(tree.path("chunk.enc"), stored->bytes);
    const std::string command = "openssl enc -d -aes-256-cbc -K " + toHex(key.data(), key.size()) + " -iv " +
                                chunk.plainTextDigest().substr(0, 32) + " -in '" + tree.path("chunk.enc") +
                                "' -out '" + tree.path("chunk.zlib") + "'";
    ASSERT_EQ(0, std::system(command.c_str()));
    const std::string zlibStream = readWholeFile(tree.path("chunk.zlib"));
    // These are the two bytes of a zlib header: 0x78 for deflate with a 32 KiB window, 0x01 for
    // the fastest level. Read as one number they are 30721, which is 31 times 991, the multiple of
    // 31 that the format demands.
    EXPECT_EQ(std::string("\x78\x01"), zlibStream.substr(0, 2));
    EXPECT_TRUE(inflateChunk(zlibStream, 200000) == FileTreeBuilder::contentAt(Content::Compressible, 7, 0, 200000));
}

// Two files with the same bytes lead to the same dataGUID, and the service keeps one chunk with a
// holder for each version. Deleting a version must take away its own holder and leave the chunk
// readable for the other.
TEST_F(FileChunkerTest, EqualSlicesAreOneChunkWithAHolderPerVersion) {
    const std::string bytes = FileTreeBuilder::contentAt(Content::Incompressible, 3, 0, 5000);
    const data::FileInfo first = seed.addFile(plan, tree.file("a/one", bytes));
    const data::FileInfo second = seed.addFile(plan, tree.file("b/two", bytes));
    ASSERT_TRUE(chunker(first)->run());
    ASSERT_TRUE(chunker(second)->run());
    const data::StoredFileVersion firstVersion = seed.catalog->versions(first).front();
    const data::ChunkInfo chunk = seed.catalog->chunks(firstVersion).front();
    EXPECT_EQ(chunk.dataGUID, seed.catalog->chunks(seed.catalog->versions(second).front()).front().dataGUID);
    auto stored = seed.service->chunk(seed.identity.vaultringID, chunk.dataGUID.str(), 0);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(2u, stored->holders.size());

    Poco::Data::Session session = seed.session();
    ASSERT_TRUE(data::StoredFileVersionStore(&session).deleteFileVersion(seed.identity, firstVersion));
    stored = seed.service->chunk(seed.identity.vaultringID, chunk.dataGUID.str(), 0);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(1u, stored->holders.size());
    // The remaining holder is not enough on its own: the bytes must still decrypt and inflate to
    // the original content after the first version is gone.
    EXPECT_EQ(bytes, inflateChunk(decryptChunk(stored->bytes, key, chunk.plainTextDigest()), bytes.size()));
}

// The sink wraps the default one and first looks the chunk up in the catalog through a session of
// its own. The row has to be there before the upload starts, so that an interrupted upload leaves
// a trace of the chunk. Three MiB make three slices of 1048576 bytes, hence three calls that each
// find one row.
TEST_F(FileChunkerTest, TheChunkRowExistsWhenTheSinkIsCalled) {
    const data::FileInfo file = seed.addFile(plan, tree.file("f", 3 * kMiB));
    std::vector<int> rowsAtSink;
    auto sink = [&](const VaultRingID& pool, const DHTID& id, std::int32_t size, std::int32_t copies,
                    const UserID& owner, const std::string& origin, const std::vector<std::string>& nodes,
                    std::istream& in) {
        Poco::Data::Session session = seed.session();
        int rows = 0;
        session << "SELECT COUNT(*) FROM ChunkInfo WHERE dataGUID = ?", Poco::Data::Keywords::into(rows),
            Poco::Data::Keywords::bind(id.str()), Poco::Data::Keywords::now;
        rowsAtSink.push_back(rows);
        return defaultChunkSink()(pool, id, size, copies, owner, origin, nodes, in);
    };
    ASSERT_TRUE(chunker(file, sink)->run());
    EXPECT_EQ(std::vector<int>({1, 1, 1}), rowsAtSink);
}

// The third of four uploads is refused, after two chunks were stored. The run must stop there,
// without a fourth PUT, and give back the two stored chunks before it drops the version.
TEST_F(FileChunkerTest, ARefusedUploadDeletesTheUnfinishedVersion) {
    const data::FileInfo file = unchangedFile(tree.file("f", 4 * kMiB));
    seed.service->scriptPutReply(3, ScriptedReply::jsonError(500, "disk full"));
    auto chunker = this->chunker(file);
    EXPECT_FALSE(chunker->run());
    EXPECT_EQ(FileChunker::kSaveFailure, chunker->failureMode());
    EXPECT_EQ("failed to save", chunker->failureModeText());
    EXPECT_EQ(3u, requests("PUT").size());
    std::vector<std::string> released;
    for (const RecordedRequest& request : requests("DELETE"))
        released.push_back(request.header("X-Signature"));
    // The origin of a released chunk starts with the file's GUID and a dot and ends with the
    // chunk's ordinal, counted from 1. The search accepts further DELETE requests, but those for
    // ordinals 1 and 2 have to be among them.
    const std::string prefix = file.fileInfoGUID + ".";
    for (const std::string ordinal : {".1", ".2"})
        EXPECT_TRUE(std::any_of(released.begin(), released.end(), [&](const std::string& origin) {
            // The length is tested before substr, since size() is unsigned and size() - 2 would
            // wrap to a huge position for a shorter text.
            return origin.rfind(prefix, 0) == 0 && origin.size() > 2 && origin.substr(origin.size() - 2) == ordinal;
        })) << ordinal;
    EXPECT_EQ(0u, seed.service->chunkCount());
    expectAbandoned(file);
}

// Whatever refused a chunk is in the log beside the file's failure: the
// service's status and text, or the connection it closed.
TEST_F(FileChunkerTest, ARefusedUploadLogsItsCauseBesideTheFile) {
    struct Case {
        const char* name;
        std::vector<ScriptedReply> replies; // to the first PUTs
        std::string cause;
    };
    // The refusal is scripted once because a reply with an error status ends the attempt. The
    // closed connection is scripted twice because one close before the reply is followed by a
    // second try, which would succeed and leave no failure to log.
    const std::vector<Case> cases = {
        {"refused", {ScriptedReply::jsonError(507, "Insufficient storage", std::string("no node has space"))},
         "failed: status 507: Insufficient storage - no node has space"},
        {"closed",
         {ScriptedReply::closeBeforeReply(), ScriptedReply::closeBeforeReply()},
         // closed before the body was written, or before the reply came
         ": the connection "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture made anew in each pass keeps the counts below to the lines of one case; the
        // file of 1000 bytes is one chunk, so one line of each kind is expected.
        TraceCapture trace;
        const data::FileInfo file = unchangedFile(tree.file(std::string("refused-") + c.name, 1000));
        // PUT requests are numbered from 1, the vector from 0.
        for (std::size_t i = 0; i < c.replies.size(); ++i)
            seed.service->scriptPutReply(i + 1, c.replies[i]);
        auto chunker = this->chunker(file);
        EXPECT_FALSE(chunker->run());
        EXPECT_EQ("failed to save", chunker->failureModeText());
        const auto stored = trace.linesStartingWith("storing chunk ");
        ASSERT_EQ(1u, stored.size());
        EXPECT_NE(std::string::npos, stored.front().find(c.cause)) << stored.front();
        const auto failed = trace.linesStartingWith("backing up '" + file.sourcePath + "': chunk ");
        ASSERT_EQ(1u, failed.size());
        EXPECT_NE(std::string::npos, failed.front().find(" was not stored")) << failed.front();
    }
}

// A connection the service closed before its reply (a kept-alive one it had
// closed while idle) is tried again with the whole chunk, made in memory.
TEST_F(FileChunkerTest, AChunkWhoseConnectionClosedBeforeTheReplyIsSentAgainWhole) {
    const data::FileInfo file = unchangedFile(tree.file("sent-again", 5000, Content::Mixed, 3));
    seed.service->scriptPutReply(1, ScriptedReply::closeBeforeReply());
    EXPECT_TRUE(chunker(file)->run());
    // One PUT is the closed attempt and one the repeat. The stored content is then compared whole,
    // which would fail if the repeat had continued from where the first attempt had stopped
    // reading.
    EXPECT_EQ(2u, requests("PUT").size());
    expectStoredChunks(file, Content::Mixed, 3, {5000});
}

// The job is cancelled inside the second sink call, which still finishes its upload. The run
// notices before the third slice reaches the sink, so two calls are counted, and both stored
// chunks are released again.
TEST_F(FileChunkerTest, CancellingInTheChunkLoopAbandonsTheVersion) {
    const data::FileInfo file = unchangedFile(tree.file("f", 3 * kMiB));
    IdleTask job;
    int sinkCalls = 0;
    auto sink = [&](auto&&... arguments) {
        if (++sinkCalls == 2)
            job.cancel();
        return defaultChunkSink()(arguments...);
    };
    auto chunker = this->chunker(file, sink, &job);
    EXPECT_FALSE(chunker->run());
    EXPECT_EQ(FileChunker::kCanceled, chunker->failureMode());
    EXPECT_EQ(2, sinkCalls);
    EXPECT_EQ(0u, seed.service->chunkCount());
    expectAbandoned(file);
}

// An exception from the sink must not escape from run(). It becomes kOther, unlike an upload the
// service refuses, which is kSaveFailure, and the chunk stored by the first call is released.
TEST_F(FileChunkerTest, ASinkThrowingAFrameworkExceptionAbandonsTheVersion) {
    const data::FileInfo file = unchangedFile(tree.file("f", 3 * kMiB));
    int sinkCalls = 0;
    auto sink = [&](auto&&... arguments) {
        if (++sinkCalls == 2)
            throw Poco::IOException("connection lost");
        return defaultChunkSink()(arguments...);
    };
    auto chunker = this->chunker(file, sink);
    EXPECT_FALSE(chunker->run());
    EXPECT_EQ(FileChunker::kOther, chunker->failureMode());
    EXPECT_EQ("other", chunker->failureModeText());
    EXPECT_EQ(0u, seed.service->chunkCount());
    expectAbandoned(file);
}

// The file's change time is whole ticks of the kernel's coarse clock: a write
// in the tick the file was made in would leave it as it was.
void waitForTheChangeTimeToPass(const std::string& path) {
    struct stat info {};
    ASSERT_EQ(0, ::stat(path.c_str(), &info));
    // The loop goes on while the clock is earlier than or equal to the change time, seconds
    // compared first and nanoseconds second. Equality has to wait too: it means the tick of the
    // last change is still running.
    for (timespec now {}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                          std::tie(now.tv_sec, now.tv_nsec) <= std::tie(info.st_ctim.tv_sec, info.st_ctim.tv_nsec);)
        ::usleep(1000);
}

// The write covers bytes 100000 to 300000 of a file of 300000 bytes, so the size stays the same
// and cannot give the change away. That is why the case first waits until a new write must move
// the change time.
TEST_F(FileChunkerTest, AFileRewrittenDuringItsReadIsAbandonedAsNotOpened) {
    const std::string path = tree.file("f", 300000, Content::Incompressible, 1);
    const data::FileInfo file = unchangedFile(path);
    waitForTheChangeTimeToPass(path);
    bool rewritten = false;
    auto rewrite = [&](std::int32_t) {
        // The callback can be called again for later reads; the flag keeps it to one rewrite.
        if (rewritten)
            return;
        rewritten = true;
        // Another program writing without a lock, past what was read so far.
        const std::string other = FileTreeBuilder::contentAt(Content::Incompressible, 2, 0, 200000);
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(200000, ::pwrite(fd, other.data(), other.size(), 100000));
        ::close(fd);
    };
    auto chunker = this->chunker(file, defaultChunkSink(), nullptr, rewrite);
    EXPECT_FALSE(chunker->run());
    EXPECT_EQ(FileChunker::kFailedToOpen, chunker->failureMode());
    EXPECT_EQ(0u, seed.service->chunkCount()); // the slice's chunk released again
    expectAbandoned(file);
}

// Another program rewrites the file once the first slice was read: every
// later slice is consistent in itself, the version as a whole never existed
// on disk.
TEST_F(FileChunkerTest, AFileChangedAcrossSlicesIsAbandonedAsNotOpened) {
    // The new content is as long as the old, so in both cases below a comparison of sizes would
    // find nothing.
    const std::string newBytes = FileTreeBuilder::contentAt(Content::Incompressible, 2, 0, 3 * kMiB);
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change;
    };
    const Case cases[] = {
        {"rewritten in place",
         [&](const std::string& path) {
             int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_EQ(static_cast<ssize_t>(newBytes.size()), ::pwrite(fd, newBytes.data(), newBytes.size(), 0));
             ::close(fd);
         }},
        {"replaced by a rename",
         [&](const std::string& path) {
             // The rename puts a different file at the path, while the one that was there is not
             // written to. A check of the content already opened would miss this.
             const std::string replacement = tree.file("replacement", newBytes);
             ASSERT_EQ(0, std::rename(replacement.c_str(), path.c_str()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tree.file(c.name, 3 * kMiB, Content::Incompressible, 1);
        const data::FileInfo file = unchangedFile(path);
        waitForTheChangeTimeToPass(path);
        std::uint64_t read = 0;
        auto changeAfterFirstSlice = [&](std::int32_t bytes) {
            read += static_cast<std::uint64_t>(bytes);
            // The first slice of a 3 MiB file ends at 1048576 bytes, so the running sum meets this
            // value exactly and the change falls between the first slice and the second.
            if (read == kMiB)
                c.change(path);
        };
        auto chunker = this->chunker(file, defaultChunkSink(), nullptr, changeAfterFirstSlice);
        EXPECT_FALSE(chunker->run());
        EXPECT_EQ(FileChunker::kFailedToOpen, chunker->failureMode());
        // The run reads the whole file and gives the version up afterwards; the chunks stored
        // until then must be released.
        EXPECT_EQ(3 * kMiB, read);
        EXPECT_EQ(0u, seed.service->chunkCount());
        expectAbandoned(file);
    }
}

TEST_F(FileChunkerTest, AVersionHasTheSizeAndTimeTheFileHadWhenItWasRead) {
    const std::string path = tree.file("f", 5000);
    // The two entries are access time and modification time, both a quarter of a second past
    // 1500000000. The version is expected to hold the whole second, so the fraction is dropped.
    const timespec times[2] = {{1500000000, 250000000}, {1500000000, 250000000}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
    const data::FileInfo file = seed.addFile(plan, path);
    auto chunker = this->chunker(file);
    ASSERT_TRUE(chunker->run());
    EXPECT_TRUE(chunker->readAfterLastChange());
    const data::StoredFileVersion version = seed.catalog->versions(file).front();
    EXPECT_EQ(5000u, version.size);
    EXPECT_EQ(Poco::DateTime(Poco::Timestamp::fromEpochTime(1500000000)), version.origDateStored);
}

TEST_F(FileChunkerTest, AFileModifiedInTheSecondItIsReadMayHaveChangesTheVersionMisses) {
    const std::string path = tree.file("f", 5000);
    // A modification time 100 seconds ahead stays later than the read however slowly the test
    // runs. The run still succeeds, but it cannot claim to have read the file after its last
    // change.
    const std::time_t ahead = std::time(nullptr) + 100;
    const timespec times[2] = {{ahead, 0}, {ahead, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
    auto chunker = this->chunker(seed.addFile(plan, path));
    ASSERT_TRUE(chunker->run());
    EXPECT_FALSE(chunker->readAfterLastChange());

    // A missing path gives a deletion record, and with no content to read there is no later change
    // the version could have missed.
    auto deletion = this->chunker(seed.addFile(plan, tree.path("gone")));
    ASSERT_TRUE(deletion->run());
    EXPECT_TRUE(deletion->readAfterLastChange());
}

// Only a missing entry is a deletion: one that cannot be examined exists.
TEST_F(FileChunkerTest, AFileInAFolderThatCannotBeSearchedIsUnreadableNotDeleted) {
    // Mode 0 does not stop a process that may override file permissions. The case then runs again
    // without that privilege, and this pass reports that run's result.
    if (!modesBind()) {
        EXPECT_TRUE(runCurrentCaseWithoutDacOverride());
        return;
    }
    const std::string folder = tree.folder("closed");
    const data::FileInfo early = seed.addFile(plan, tree.file("closed/early", 100));
    const data::FileInfo late = seed.addFile(plan, tree.file("closed/late", 100));
    // This chunker is made while the folder can still be searched, so the closed folder is met in
    // run(). The one for the late file is made afterwards and is refused at once.
    auto chunker = this->chunker(early);
    ASSERT_TRUE(chunker);
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0));
    // EXPECT is used until the mode is restored, because a failing ASSERT would return and leave a
    // folder that can be neither searched nor emptied.
    EXPECT_FALSE(this->chunker(late));
    EXPECT_FALSE(chunker->run());
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(FileChunker::kReadAccessDenied, chunker->failureMode());
    for (const data::FileInfo& file : {early, late}) {
        EXPECT_TRUE(seed.catalog->versions(file).empty());
        EXPECT_TRUE(seed.reread(file).hasChanged);
    }
}

TEST_F(FileChunkerTest, AFileLockedByAWriterFailsToOpen) {
    const std::string path = tree.file("f", 1000);
    const data::FileInfo file = seed.addFile(plan, path);
    WriteLockHolder writer(path);
    // Without the lock the run would succeed and the case would say nothing about locked files, so
    // the lock is checked first. It is held until the end of the test.
    ASSERT_TRUE(writer.held());
    auto chunker = this->chunker(file);
    EXPECT_FALSE(chunker->run());
    EXPECT_EQ(FileChunker::kFailedToOpen, chunker->failureMode());
    EXPECT_EQ("failed to open file", chunker->failureModeText());
    EXPECT_TRUE(seed.catalog->versions(file).empty());
}

TEST_F(FileChunkerTest, AFifoIsNeverOpened) {
    const data::FileInfo file = seed.addFile(plan, tree.fifo("pipe"));
    auto chunker = this->chunker(file);
    ASSERT_TRUE(chunker);
    EXPECT_FALSE(chunker->run()); // would block for ever if it were opened
    EXPECT_EQ(FileChunker::kFailedToOpen, chunker->failureMode());
    EXPECT_TRUE(seed.catalog->versions(file).empty());
}

TEST_F(FileChunkerTest, LinksAreStoredWithTheirTargetAndNoChunk) {
    tree.file("target", 5000);
    // The second link points nowhere and its target holds the byte 0xff, which is not valid UTF-8.
    // The catalog must return the target byte for byte, without following or converting it.
    for (const auto& [name, target] : {std::pair<std::string, std::string>{"link", "target"},
                                       {"dangling", "../nowhere/\xff odd"}}) {
        SCOPED_TRACE(name);
        const data::FileInfo file = seed.addFile(plan, tree.link(name, target));
        EXPECT_EQ(data::FileInfo::SymbolicLink, file.type);
        auto chunker = this->chunker(file);
        ASSERT_TRUE(chunker);
        ASSERT_TRUE(chunker->run()) << chunker->failureModeText();
        const auto versions = seed.catalog->versions(file);
        ASSERT_EQ(1u, versions.size());
        EXPECT_EQ(data::StoredFileVersion::StatusStored, versions.front().status);
        EXPECT_EQ(1, versions.front().replicationCount);
        EXPECT_EQ(target, versions.front().symLinkPath);
    }
    EXPECT_EQ(0, count("ChunkInfo"));
    EXPECT_TRUE(requests("PUT").empty());
}

TEST_F(FileChunkerTest, AVanishedFileGetsADeletionRecordAndIsAnnounced) {
    const data::FileInfo file = seed.addFile(plan, tree.path("gone"));
    std::vector<std::string> announced;
    auto connection = getBackupNotificationCenter()->fileVersionStored.connect(
        [&](const VRIdentifier&, const data::FileInfo& stored) { announced.push_back(stored.fileInfoGUID); });
    auto chunker = this->chunker(file);
    ASSERT_TRUE(chunker);
    EXPECT_TRUE(chunker->run());
    // The callback refers to the local vector, so it is disconnected before that vector goes out
    // of scope.
    connection.disconnect();
    const auto versions = seed.catalog->versions(file);
    ASSERT_EQ(1u, versions.size());
    EXPECT_EQ(data::StoredFileVersion::StatusDeleted, versions.front().status);
    EXPECT_EQ(0u, versions.front().size);
    EXPECT_EQ(std::vector<std::string>{file.fileInfoGUID}, announced);
}

TEST_F(FileChunkerTest, TheRunTakesThePathAsItIsWhenItChangedAfterTheChunkerWasMade) {
    // Removed: a deletion record. Replaced by a link: the link's version.
    for (const bool replacedByLink : {false, true}) {
        SCOPED_TRACE(replacedByLink ? "replaced by a link" : "removed");
        const std::string name = replacedByLink ? "relinked" : "removed";
        const std::string path = tree.file(name, 3000);
        const data::FileInfo file = seed.addFile(plan, path);
        // The chunker is made while the path is still a regular file. The run must examine the
        // path again, or it would look for content that is gone.
        auto chunker = this->chunker(file);
        ASSERT_TRUE(chunker);
        ASSERT_EQ(0, ::unlink(path.c_str()));
        if (replacedByLink)
            tree.link(name, "elsewhere");
        ASSERT_TRUE(chunker->run()) << chunker->failureModeText();
        const auto versions = seed.catalog->versions(file);
        ASSERT_EQ(1u, versions.size());
        EXPECT_EQ(replacedByLink ? data::StoredFileVersion::StatusStored : data::StoredFileVersion::StatusDeleted,
                  versions.front().status);
        EXPECT_EQ(replacedByLink ? "elsewhere" : "", versions.front().symLinkPath);
    }
    EXPECT_EQ(0, count("ChunkInfo"));
}

TEST_F(FileChunkerTest, AnUnreadableFileGetsNoChunker) {
    if (!modesBind()) {
        EXPECT_TRUE(runCurrentCaseWithoutDacOverride());
        return;
    }
    const std::string path = tree.file("secret", 100);
    ::chmod(path.c_str(), 0);
    EXPECT_FALSE(chunker(seed.addFile(plan, path)));
}

TEST_F(FileChunkerTest, AnInvalidRecordGetsNoChunker) {
    EXPECT_FALSE(chunker(data::FileInfo()));
}

TEST(FileChunkerTexts, FailureModeTexts) {
    // The position in the array is the numeric value of the failure mode, so a mode added or moved
    // in the enumeration needs the same change here. Values on either side of 0 to 9 get the
    // fallback text.
    const char* texts[] = {"not failed",          "failed to open file", "database failure",
                           "file not found",      "read access denied",  "canceled",
                           "failed to retrieve cipher key", "failed to write to temporary file",
                           "failed to save",      "other"};
    for (int mode = 0; mode <= 9; ++mode)
        EXPECT_EQ(texts[mode], FileChunker::failureModeText(mode));
    EXPECT_EQ("unknown failure mode", FileChunker::failureModeText(10));
    EXPECT_EQ("unknown failure mode", FileChunker::failureModeText(-1));
}

} // namespace
} // namespace zarv::test
