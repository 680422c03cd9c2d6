/*
 * Starts from umask 022, under which a new file would get mode 0644, and checks that a file
 * created after the program's own mask is set gets 0600 instead.
 */
#include "nativeui/FileCreationMask.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

TEST(FileCreationMaskTest, NewFilesAreTheUsersOnly) {
    const mode_t previous = umask(022);
    zarv::nativeui::usePrivateFileCreationMask();
    QTemporaryDir folder;
    QFile file(folder.path() + "/vaultring_ui.log");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    struct stat info {};
    ASSERT_EQ(stat(file.fileName().toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    umask(previous);
}

} // namespace
