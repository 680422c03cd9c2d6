/*
 * Checks how crash properties, the dump's text file and the log copy come out of the
 * crash-reporting functions, and how a dump folder is made. The fixture lays out dump and log
 * folders in a temporary environment, forks a child that sets properties and writes the report,
 * then lets the parent read the files left on disk. Failures inside a child reach the parent only
 * as an exit code, so each early way out has a number of its own.
 */
#include "FileText.h"
#include "ForkedChild.h"
#include "XdgEnvironment.h"

#include "utils/CrashReporting.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/time.h>

namespace zarv::test {
namespace {

// The stream is a temporary that closes at the end of its statement, so the bytes are on file
// before utimes runs. A later write would replace the chosen modification time with the present.
void writeFile(const std::string& path, const std::string& text, time_t modified) {
    std::ofstream(path, std::ios::binary) << text;
    const timeval times[2] = {{modified, 0}, {modified, 0}};
    ::utimes(path.c_str(), times);
}

bool exists(const std::string& path) {
    return Poco::File(path).exists();
}

// Each case runs writeCrashInfo in a child of its own: the properties are
// process-wide and keep their first values.
class CrashInfo : public ::testing::Test {
protected:
    void SetUp() override {
        Poco::File(dumps).createDirectories();
        Poco::File(logs).createDirectories();
    }

    // The prepare step runs after the fork, so what it sets or changes ends with the child. Code 0
    // means writeCrashInfo returned true and 1 that it returned false.
    ChildEnd writeInChild(const std::function<void()>& prepare) {
        return runInChild(output, [&] {
            prepare();
            return writeCrashInfo(dumps.c_str(), "dump-1", nullptr, true) ? 0 : 1;
        });
    }

    // Must stay the first member: the three paths below are initialized from its root.
    XdgEnvironment env;
    std::string dumps = env.root() + "/crash";
    std::string logs = env.root() + "/logs/";
    std::string output = env.root() + "/output.txt";
};

TEST_F(CrashInfo, WritesThePropertiesInByteOrderAndCopiesTheNewestLog) {
    // Only newer.log qualifies as newest: it beats older.log by five seconds, newest.log.0 is
    // later still but does not end in .log, and folder.log is a directory despite its name.
    writeFile(logs + "older.log", "older", 1700000000);
    writeFile(logs + "newer.log", "newer log text\n", 1700000005);
    writeFile(logs + "newest.log.0", "rotated", 1700000009);
    Poco::File(logs + "folder.log").createDirectories();

    const ChildEnd end = writeInChild([&] {
        setCrashProperty("logfilepath", logs);
        setCrashProperty("application", "zvrbackup");
        setCrashProperty("application_version", "0.11.12619");
        setCrashProperty("command_line", "zvrbackup");
        setCrashProperty("crash_path", dumps);
        setCrashProperty("build_type", "Release");
        // 'Z' is 0x5a and 'a' is 0x61, so a comparison by bytes puts this key ahead of the lower
        // case ones.
        setCrashProperty("Zeta", "upper case sorts first");
        // A second value for a key must be refused. Were it accepted, the child would end with 3
        // instead of 0, and the first value "Release" is expected in the file below.
        if (setCrashProperty("build_type", "Debug"))
            std::_Exit(3);
    });
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(0, end.code);

    const std::string info = "Zeta => upper case sorts first\n"
                             "application => zvrbackup\n"
                             "application_version => 0.11.12619\n"
                             "build_type => Release\n"
                             "command_line => zvrbackup\n"
                             "crash_path => " + dumps + "\n"
                             "logfilepath => " + logs + "\n";
    EXPECT_EQ(info, readWholeFile(dumps + "/dump-1.info"));
    EXPECT_EQ("newer log text\n", readWholeFile(dumps + "/dump-1.log"));
    EXPECT_EQ("Dump path: " + dumps + "/dump-1.dmp !!!!!\n" + info, readWholeFile(output));
}

TEST_F(CrashInfo, AMissingLogFolderLeavesNoLogCopy) {
    const ChildEnd end = writeInChild([&] { setCrashProperty("logfilepath", env.root() + "/missing/"); });
    EXPECT_EQ(0, end.code);
    EXPECT_EQ("logfilepath => " + env.root() + "/missing/\n", readWholeFile(dumps + "/dump-1.info"));
    EXPECT_FALSE(exists(dumps + "/dump-1.log"));
}

TEST_F(CrashInfo, WithoutALogFolderTheWorkingFolderIsSearched) {
    writeFile(logs + "here.log", "from the working folder", 1700000000);
    const ChildEnd end = writeInChild([&] {
        setCrashProperty("application", "zvrbackup");
        // The working folder changes in the child alone; the parent and later tests keep theirs.
        if (::chdir(logs.c_str()) != 0)
            std::_Exit(4);
    });
    EXPECT_EQ(0, end.code);
    EXPECT_EQ("application => zvrbackup\n", readWholeFile(dumps + "/dump-1.info"));
    EXPECT_EQ("from the working folder", readWholeFile(dumps + "/dump-1.log"));
}

TEST_F(CrashInfo, TheCallbackNeedsAWriterAndPassesTheDumpResultOn) {
    const ChildEnd end = runInChild(output, [&] {
        if (onMinidumpWritten(dumps.c_str(), "dump-1", nullptr, nullptr, nullptr, true))
            return 1;
        // Until this call there is no writer, so the callback above has to report false even for a
        // dump that succeeded.
        installCrashHandler(dumps, writeCrashInfo);
        // A failed dump stays a failure although the writer runs: dump-1.info is expected to exist
        // afterwards.
        if (onMinidumpWritten(dumps.c_str(), "dump-1", nullptr, nullptr, nullptr, false))
            return 2;
        return onMinidumpWritten(dumps.c_str(), "dump-2", nullptr, nullptr, nullptr, true) ? 0 : 3;
    });
    EXPECT_EQ(0, end.code);
    EXPECT_TRUE(exists(dumps + "/dump-1.info"));
    EXPECT_TRUE(exists(dumps + "/dump-2.info"));
}

TEST(EnsureDumpFolder, CreatesMissingParentsAndAcceptsAnExistingFolder) {
    XdgEnvironment env;
    const std::string folder = env.root() + "/a/b/c/crash_zvrbackup";
    EXPECT_TRUE(ensureDumpFolder(folder));
    EXPECT_TRUE(Poco::File(folder).isDirectory());
    EXPECT_TRUE(ensureDumpFolder(folder));

    // A regular file in the place of a parent makes the folder impossible to create, whatever the
    // user's rights.
    std::ofstream(env.root() + "/file") << "x";
    EXPECT_FALSE(ensureDumpFolder(env.root() + "/file/crash"));
    EXPECT_FALSE(ensureDumpFolder(""));
}

} // namespace
} // namespace zarv::test
