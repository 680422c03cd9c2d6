#include "filechunker/ChunkerTestSupport.h"

#include "datastore/FileInfoStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "fileprocessor/JobFileReads.h"

#include <gtest/gtest.h>

namespace zarv::test {
namespace {

class JobFileReadsTest : public ChunkerFixture {};

// Read a window at a time, each file gets the rows a read of its own gives:
// over several windows, for files with no version, several, and a deletion
// record last; a file whose row is gone fails; a file taken again is read alone.
TEST_F(JobFileReadsTest, EachFileGetsTheRowsAReadOfItsOwnGives) {
    constexpr std::size_t kFiles = 2 * JobFileReads::kWindowFiles + 90;
    constexpr std::size_t gone = JobFileReads::kWindowFiles + 7;
    data::JobFileList jobFiles;
    {
        Poco::Data::Session session = seed.session();
        data::StoredFileVersionStore versions(&session);
        for (std::size_t i = 0; i < kFiles; ++i) {
            const data::FileInfo file = seed.addFile(plan, tree.root() + "/f" + std::to_string(i));
            for (std::size_t v = 0; v < i % 4; ++v) {
                data::StoredFileVersion version;
                version.status = i % 8 == 3 && v + 1 == i % 4 ? data::StoredFileVersion::StatusDeleted
                                                              : data::StoredFileVersion::StatusStored;
                version.size = i * 10 + v;
                version.versionDate = Poco::DateTime();
                version.origDateStored = Poco::DateTime();
                ASSERT_TRUE(versions.addFileVersion(file, version));
            }
            jobFiles.add(i == gone ? "no-such-file" : file.fileInfoGUID, data::BackupJobFile::kPending);
        }
    }

    JobCatalogWriter writer(seed.session(), [this] { return seed.session(); });
    JobFileReads reads(writer, jobFiles);
    Poco::Data::Session session = seed.session();
    for (std::size_t i = 0; i < kFiles; ++i) {
        SCOPED_TRACE(i);
        data::FileInfo file;
        std::optional<data::StoredFileVersion> latest;
        if (i == gone) {
            EXPECT_FALSE(reads.read(i, file, latest));
            continue;
        }
        ASSERT_TRUE(reads.read(i, file, latest));
        data::FileInfo alone;
        ASSERT_TRUE(data::FileInfoStore(&session).getFileInfo(jobFiles.fileInfoGUID(i), alone));
        EXPECT_EQ(alone.fileInfoGUID, file.fileInfoGUID);
        EXPECT_EQ(alone.sourcePath, file.sourcePath);
        EXPECT_EQ(alone.latestFileSize, file.latestFileSize);
        EXPECT_EQ(alone.hasChanged, file.hasChanged);
        data::StoredFileVersion latestAlone;
        ASSERT_TRUE(data::StoredFileVersionStore(&session).getLatestFileVersion(file.fileInfoGUID, latestAlone));
        ASSERT_TRUE(latest.has_value());
        EXPECT_EQ(latestAlone.isValid(), latest->isValid());
        EXPECT_EQ(i % 4 != 0, latest->isValid());
        if (latestAlone.isValid()) {
            EXPECT_EQ(latestAlone.id, latest->id);
            EXPECT_EQ(latestAlone.versionNumber, latest->versionNumber);
            EXPECT_EQ(latestAlone.status, latest->status);
        }
    }

    // Taken again: the file's row read alone, its latest version left to its reader.
    data::FileInfo again;
    std::optional<data::StoredFileVersion> latest;
    ASSERT_TRUE(reads.read(kFiles - 1, again, latest));
    EXPECT_EQ(jobFiles.fileInfoGUID(kFiles - 1), again.fileInfoGUID);
    EXPECT_FALSE(latest.has_value());
}

// The first file taken from a window has the next window read at once, so the
// workers find its rows waiting: a row gone after that is still handed out.
TEST_F(JobFileReadsTest, TheFirstFileOfAWindowReadsTheNextAhead) {
    constexpr std::size_t kFiles = JobFileReads::kWindowFiles + 2;
    data::JobFileList jobFiles;
    std::vector<data::FileInfo> files;
    for (std::size_t i = 0; i < kFiles; ++i) {
        files.push_back(seed.addFile(plan, tree.root() + "/f" + std::to_string(i)));
        jobFiles.add(files.back().fileInfoGUID, data::BackupJobFile::kPending);
    }

    JobCatalogWriter writer(seed.session(), [this] { return seed.session(); });
    JobFileReads reads(writer, jobFiles);
    data::FileInfo file;
    std::optional<data::StoredFileVersion> latest;
    ASSERT_TRUE(reads.read(0, file, latest));
    {
        Poco::Data::Session session = seed.session();
        ASSERT_TRUE(data::FileInfoStore(&session).deleteFileInfo(files[JobFileReads::kWindowFiles]));
        ASSERT_TRUE(data::FileInfoStore(&session).deleteFileInfo(files[1]));
    }
    ASSERT_TRUE(reads.read(JobFileReads::kWindowFiles, file, latest));
    EXPECT_EQ(files[JobFileReads::kWindowFiles].fileInfoGUID, file.fileInfoGUID);
    ASSERT_TRUE(reads.read(1, file, latest));
    EXPECT_EQ(files[1].fileInfoGUID, file.fileInfoGUID);
}

} // namespace
} // namespace zarv::test
