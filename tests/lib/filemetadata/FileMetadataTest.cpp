#include "filemetadata/FileMetadata.h"

#include "FileText.h"
#include "XdgEnvironment.h"

#include <gtest/gtest.h>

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
        ASSERT_EQ(0, ::symlink("file", path("link").c_str()));
        ASSERT_EQ(0, ::symlink("nowhere", path("dangling").c_str()));
    }

    zarv::test::XdgEnvironment xdg;
};

TEST_F(FileMetadataTest, LinksAndMissingPathsAreReparsePoints) {
    struct Case {
        const char* name;
        bool link;
    } cases[] = {{"link", true}, {"dangling", true}, {"missing", true}, {"file", false}, {"folder", false}};
    for (const auto& c : cases)
        EXPECT_EQ(c.link, isReparsePoint(path(c.name))) << c.name;
}

TEST_F(FileMetadataTest, LinkTargetIsReadAsStoredAndLinksAreCreated) {
    const std::string odd = "../a b/\xff\x01%s";
    ASSERT_EQ(0, ::symlink(odd.c_str(), path("odd").c_str()));
    EXPECT_EQ(odd, getReparsePointTarget(path("odd")));
    EXPECT_EQ("nowhere", getReparsePointTarget(path("dangling")));
    EXPECT_EQ("", getReparsePointTarget(path("file")));
    EXPECT_EQ("", getReparsePointTarget(path("missing")));

    setReparsePointTarget("file", path("made"));
    EXPECT_EQ("file", getReparsePointTarget(path("made")));
    setReparsePointTarget("other", path("made")); // exists: no effect, no throw
    EXPECT_EQ("file", getReparsePointTarget(path("made")));
}

TEST_F(FileMetadataTest, StatusRecords) {
    ::chmod(path("file").c_str(), 0640);
    auto file = statFile(path("file"));
    EXPECT_EQ(S_IFREG | 0640, file->mode);
    EXPECT_EQ(7, file->size);
    EXPECT_EQ(S_IFREG | 0640, statFile(path("link"))->mode); // follows the link
    EXPECT_TRUE(S_ISLNK(statLink(path("link"))->mode));
    EXPECT_TRUE(S_ISDIR(statFile(path("folder"))->mode));

    auto missing = statFile(path("missing"));
    EXPECT_EQ(0, missing->mode);
    EXPECT_EQ(0, missing->size);
    EXPECT_EQ(0, missing->modificationTime);
}

TEST_F(FileMetadataTest, ModifiedTimes) {
    EXPECT_EQ(0, getFileModifiedTime(path("missing")).epochMicroseconds());
    EXPECT_EQ(0, getLinkModifiedTime(path("missing")).epochMicroseconds());

    const Poco::Timestamp fileTime(1500000000123456LL);
    setFileModifiedTime(path("file"), fileTime);
    EXPECT_EQ(fileTime, getFileModifiedTime(path("file")));
    EXPECT_EQ(fileTime, getFileModifiedTime(path("link")));

    const Poco::Timestamp linkTime(1600000000654321LL);
    setLinkModifiedTime(path("link"), linkTime);
    EXPECT_EQ(linkTime, getLinkModifiedTime(path("link")));
    EXPECT_EQ(fileTime, getFileModifiedTime(path("file"))); // the target keeps its time

    setFileModifiedTime(path("missing"), fileTime); // swallowed
    EXPECT_FALSE(isReparsePoint(path("file")));
}

TEST_F(FileMetadataTest, StatusChangeTimesAreAlwaysZeroAndCannotBeSet) {
    setFileStatusChangeTime(path("file"), Poco::Timestamp(5));
    setLinkStatusChangeTime(path("link"), Poco::Timestamp(5));
    EXPECT_EQ(0, getFileStatusChangeTime(path("file")).epochMicroseconds());
    EXPECT_EQ(0, getLinkStatusChangeTime(path("link")).epochMicroseconds());
}

TEST_F(FileMetadataTest, FileLockExcludesNobody) {
    FileLock first(path("file"));
    FileLock second(path("file"));
    EXPECT_TRUE(first.acquire());
    EXPECT_TRUE(second.acquire());
    EXPECT_TRUE(first.acquire());
}

} // namespace
