/*
 * Checks the file metadata helpers against real entries in a private folder: a regular file, a
 * folder, a link to the file and a link to nothing. Cases compare what the helpers report with
 * stat results or known values, both by path and through open descriptors. Most attention goes to
 * telling a link from its target and to what comes back for a missing path, where the getters
 * return zero or empty values instead of throwing.
 */
#include "filemetadata/FileMetadata.h"

#include "FileText.h"
#include "XdgEnvironment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zarv::vrfm;

namespace {

class FileMetadataTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return xdg.root() + "/" + name; }

    void SetUp() override {
        zarv::test::writeWholeFile(path("file"), "content");
        ::mkdir(path("folder").c_str(), 0700);
        // Relative targets resolve against the link's own folder, so this one reaches the file
        // above while "nowhere" has no entry to reach.
        ASSERT_EQ(0, ::symlink("file", path("link").c_str()));
        ASSERT_EQ(0, ::symlink("nowhere", path("dangling").c_str()));
    }

    zarv::test::XdgEnvironment xdg;
};

// A missing path also answers true, so true alone does not prove that a link exists.
TEST_F(FileMetadataTest, LinksAndMissingPathsAreReparsePoints) {
    struct Case {
        const char* name;
        bool link;
    } cases[] = {{"link", true}, {"dangling", true}, {"missing", true}, {"file", false}, {"folder", false}};
    for (const auto& c : cases)
        EXPECT_EQ(c.link, isReparsePoint(path(c.name))) << c.name;
}

TEST_F(FileMetadataTest, LinkTargetIsReadAsStoredAndLinksAreCreated) {
    // A space, a byte that is not valid UTF-8, a control character and a format specifier: the
    // target must come back byte for byte, neither converted nor used as a format.
    const std::string odd = "../a b/\xff\x01%s";
    ASSERT_EQ(0, ::symlink(odd.c_str(), path("odd").c_str()));
    EXPECT_EQ(odd, getReparsePointTarget(path("odd")));
    EXPECT_EQ("nowhere", getReparsePointTarget(path("dangling")));
    // Not a link and not there both give an empty target.
    EXPECT_EQ("", getReparsePointTarget(path("file")));
    EXPECT_EQ("", getReparsePointTarget(path("missing")));

    setReparsePointTarget("file", path("made"));
    EXPECT_EQ("file", getReparsePointTarget(path("made")));
    setReparsePointTarget("other", path("made")); // exists: no effect, no throw
    EXPECT_EQ("file", getReparsePointTarget(path("made")));
}

TEST_F(FileMetadataTest, StatusRecords) {
    ::chmod(path("file").c_str(), 0640);
    // The mode was set explicitly just before, so the umask has no influence on the comparison.
    auto file = statFile(path("file"));
    EXPECT_EQ(S_IFREG | 0640, file->mode);
    EXPECT_EQ(7, file->size);
    EXPECT_EQ(S_IFREG | 0640, statFile(path("link"))->mode); // follows the link
    EXPECT_TRUE(S_ISLNK(statLink(path("link"))->mode));
    EXPECT_TRUE(S_ISDIR(statFile(path("folder"))->mode));

    // A missing path yields a zeroed record, not a null pointer, so callers can test mode for 0.
    auto missing = statFile(path("missing"));
    EXPECT_EQ(0, missing->mode);
    EXPECT_EQ(0, missing->size);
    EXPECT_EQ(0, missing->modificationTime);
}

TEST_F(FileMetadataTest, ModifiedTimes) {
    // Zero is also a valid time, the start of 1970, so it cannot be told from a missing file by
    // the time alone.
    EXPECT_EQ(0, getFileModifiedTime(path("missing")).epochMicroseconds());
    EXPECT_EQ(0, getLinkModifiedTime(path("missing")).epochMicroseconds());

    // To the microsecond, st_mtim's parts below it dropped; before 1970 too.
    const Poco::Timestamp fileTime(1500000000123456LL);
    setFileModifiedTime(path("file"), fileTime);
    EXPECT_EQ(fileTime, getFileModifiedTime(path("file")));
    EXPECT_EQ(fileTime, getFileModifiedTime(path("link")));
    struct stat info {};
    ASSERT_EQ(0, ::stat(path("file").c_str(), &info));
    EXPECT_EQ(123456000, info.st_mtim.tv_nsec);
    // 999999999 ns is cut to 999999 microseconds; rounding would give the next full second.
    const struct timespec subSecond[2] = {{1500000001, 999999999}, {1500000001, 999999999}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path("file").c_str(), subSecond, 0));
    EXPECT_EQ(Poco::Timestamp(1500000001999999LL), getFileModifiedTime(path("file")));
    // Minus 1.5 seconds is stored as -2 s plus 500000000 ns, because the nanosecond part cannot be
    // negative.
    setFileModifiedTime(path("file"), Poco::Timestamp(-1500000LL));
    EXPECT_EQ(Poco::Timestamp(-1500000LL), getFileModifiedTime(path("file")));
    ASSERT_EQ(0, ::stat(path("file").c_str(), &info));
    EXPECT_EQ(-2, info.st_mtim.tv_sec);
    EXPECT_EQ(500000000, info.st_mtim.tv_nsec);
    // Puts the known time back, so the link check below can show that the target was left alone.
    setFileModifiedTime(path("file"), fileTime);

    const Poco::Timestamp linkTime(1600000000000000LL);
    setLinkModifiedTime(path("link"), linkTime);
    EXPECT_EQ(linkTime, getLinkModifiedTime(path("link")));
    EXPECT_EQ(fileTime, getFileModifiedTime(path("file"))); // the target keeps its time

    setFileModifiedTime(path("missing"), fileTime); // swallowed
    EXPECT_FALSE(isReparsePoint(path("file")));
}

TEST_F(FileMetadataTest, ModifiedTimesThroughDescriptors) {
    // O_PATH is enough for a descriptor that only serves as the starting point of relative
    // lookups.
    const int folder = ::open(xdg.root().c_str(), O_PATH | O_DIRECTORY);
    ASSERT_LE(0, folder);
    const Poco::Timestamp fileTime(1400000000250000LL), linkTime(981173106000000LL);
    setFileModifiedTime(path("file"), fileTime);
    // The link's own time: its target keeps its own.
    EXPECT_TRUE(setModifiedTimeAt(folder, "link", linkTime));
    EXPECT_EQ(linkTime, getModifiedTimeAt(folder, "link"));
    EXPECT_EQ(linkTime, getLinkModifiedTime(path("link")));
    EXPECT_EQ(fileTime, getModifiedTimeAt(folder, "file"));
    // Unlike the setter that takes a path, the descriptor variants report failure to the caller.
    EXPECT_FALSE(setModifiedTimeAt(folder, "missing", linkTime));
    EXPECT_EQ(0, getModifiedTimeAt(folder, "missing").epochMicroseconds());

    const int file = ::open(path("file").c_str(), O_WRONLY);
    ASSERT_LE(0, file);
    // One day before 1970, set through the open file instead of its name.
    EXPECT_TRUE(setOpenFileModifiedTime(file, Poco::Timestamp(-86400000000LL)));
    EXPECT_EQ(Poco::Timestamp(-86400000000LL), getFileModifiedTime(path("file")));
    ::close(file);
    EXPECT_FALSE(setOpenFileModifiedTime(-1, fileTime));
    ::close(folder);
}

// The setters are accepted without effect, and the getters give zero although the entries exist
// and have a real status change time.
TEST_F(FileMetadataTest, StatusChangeTimesAreAlwaysZeroAndCannotBeSet) {
    setFileStatusChangeTime(path("file"), Poco::Timestamp(5));
    setLinkStatusChangeTime(path("link"), Poco::Timestamp(5));
    EXPECT_EQ(0, getFileStatusChangeTime(path("file")).epochMicroseconds());
    EXPECT_EQ(0, getLinkStatusChangeTime(path("link")).epochMicroseconds());
}

// Two locks on one path both succeed, and so does acquiring one again. Code must not count on this
// class for mutual exclusion.
TEST_F(FileMetadataTest, FileLockExcludesNobody) {
    FileLock first(path("file"));
    FileLock second(path("file"));
    EXPECT_TRUE(first.acquire());
    EXPECT_TRUE(second.acquire());
    EXPECT_TRUE(first.acquire());
}

} // namespace
