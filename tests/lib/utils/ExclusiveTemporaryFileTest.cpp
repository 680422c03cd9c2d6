/*
 * Checks that a temporary file is created under a fresh name with owner-only access, is usable
 * through its stream, and disappears with its guard unless it was kept. Inner scopes end the
 * guard's life at a chosen point, and the path is copied out first so that the disk can be
 * examined afterwards. One case predicts the next generated name and occupies it with a link to
 * provoke a collision.
 */
#include "utils/ExclusiveTemporaryFile.h"

#include "XdgEnvironment.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class ExclusiveTemporaryFileTest : public ::testing::Test {
protected:
    // The environment is declared before the folder text, so its root exists when the text is
    // built from it.
    ExclusiveTemporaryFileTest() : folder(folders.root() + "/staging") { Poco::File(folder).createDirectories(); }

    static std::string fileName(const std::string& path) { return Poco::Path(path).getFileName(); }

    // The name the framework gives next in the folder (its counter's lowest
    // letter comes first; a carry is avoided by taking another name).
    std::string nextFrameworkName() {
        std::string name;
        do {
            name = fileName(Poco::TemporaryFile::tempName(folder));
        } while (name[name.size() - 6] == 'z');
        // Raises the fastest-moving letter by one, for example 'c' to 'd', to get the name that
        // follows the one just drawn. From 'z' this would leave the alphabet, hence the loop.
        // Another name drawn in between would spoil the prediction.
        ++name[name.size() - 6];
        return name;
    }

    zarv::test::XdgEnvironment folders;
    const std::string folder;
};

TEST_F(ExclusiveTemporaryFileTest, APrivateFileInTheFolderIsRemovedWithItsGuard) {
    std::string path;
    {
        zarv::ExclusiveTemporaryFile file(folder, "chunk-");
        path = file.path();
        EXPECT_EQ(folder + "/" + fileName(path), path);
        EXPECT_EQ(0u, fileName(path).rfind("chunk-tmp", 0)) << path;
        // lstat looks at the entry itself, so a symbolic link to a regular file would not pass the
        // next check.
        struct stat info {};
        ASSERT_EQ(0, ::lstat(path.c_str(), &info));
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(0600u, info.st_mode & 0777u);

        file.stream() << "staged bytes";
        // Without going back to the start, the read would begin behind the bytes just written and
        // find nothing.
        file.rewind();
        std::string read;
        std::getline(file.stream(), read);
        EXPECT_EQ("staged bytes", read);
    }
    EXPECT_FALSE(Poco::File(path).exists());
}

TEST_F(ExclusiveTemporaryFileTest, AKeptFileStaysWithItsBytes) {
    std::string path;
    {
        zarv::ExclusiveTemporaryFile file(folder);
        path = file.path();
        file.stream() << "kept";
        file.keep();
    }
    std::ifstream in(path);
    std::string read;
    in >> read;
    EXPECT_EQ("kept", read);
}

TEST_F(ExclusiveTemporaryFileTest, AnExistingNameOrLinkIsNeverOpened) {
    const std::string target = folders.root() + "/target";
    std::ofstream(target) << "untouched";
    const std::string planted = folder + "/p-" + nextFrameworkName();
    // The link takes the name the constructor is expected to try first. Opening it would write
    // through to the target.
    ASSERT_EQ(0, ::symlink(target.c_str(), planted.c_str()));
    {
        zarv::ExclusiveTemporaryFile file(folder, "p-");
        EXPECT_NE(planted, file.path());
        file.stream() << "written";
        // Pushes the bytes out of the buffer, so a write that went through the link would show in
        // the target.
        file.stream().flush();
    }
    std::ifstream in(target);
    std::string read;
    in >> read;
    EXPECT_EQ("untouched", read);
    struct stat info {};
    // The occupied name has to survive too: the constructor moves on to another name and does not
    // delete the entry in its way.
    EXPECT_EQ(0, ::lstat(planted.c_str(), &info));
}

TEST_F(ExclusiveTemporaryFileTest, AFolderThatCannotHoldFilesThrows) {
    EXPECT_THROW(zarv::ExclusiveTemporaryFile(folders.root() + "/missing"), Poco::FileException);
}

} // namespace
