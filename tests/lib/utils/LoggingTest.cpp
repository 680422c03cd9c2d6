/*
 * Checks the logging helpers by what reaches the log file: the fixture points logging at a folder
 * once for the suite, the cases write through the helpers, and the file is read back with the line
 * prefix cut off. All cases share one process and one logging setup, so a case that sends the log
 * elsewhere must set it up again for the suite's folder before it ends. Meanwhile the console copy
 * is swallowed by swapping the buffer of std::clog.
 */
#include "utils/Logging.h"

#include "XdgEnvironment.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <streambuf>
#include <algorithm>
#include <chrono>
#include <vector>

namespace {

const std::string kStars(59, '*');

std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The text after "<timestamp> <thread> backup - ".
std::string messageOf(const std::string& line)
{
    // The marker is ten characters long, hence the 10 below. The first match counts, so a message
    // that contains the marker itself stays whole, and a line without it gives an empty string.
    const auto at = line.find(" backup - ");
    return at == std::string::npos ? std::string() : line.substr(at + 10);
}

// Keeps the console channel's copy of long messages out of the test output.
class MutedConsole {
public:
    // sink_ is declared before saved_, so it is already built when clog receives its address. The
    // destructor puts the old buffer back before sink_ goes away.
    MutedConsole() : saved_(std::clog.rdbuf(&sink_)) {}
    ~MutedConsole() { std::clog.rdbuf(saved_); }

private:
    struct NullBuffer : std::streambuf {
        // Both overrides report the characters as written, so clog does not enter a failed state.
        int overflow(int c) override { return c; }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    } sink_;
    std::streambuf* saved_;
};

class LoggingTest : public testing::Test {
protected:
    // Runs once before the first case. env_ has to come first because folder_ lies under its root.
    static void SetUpTestSuite()
    {
        env_ = std::make_unique<zarv::test::XdgEnvironment>();
        folder_ = env_->root() + "/logs/";
        std::filesystem::create_directories(folder_);
        MutedConsole muted;
        zarv::setupLogging("backup", folder_);
    }
    static void TearDownTestSuite() { env_.reset(); }

    // Built from folder_ on each call, so the readers below follow a switch made by OwnLogFolder.
    static std::string logFile() { return folder_ + "vaultring_backup.log"; }

    // Messages written since the start of the log, in order.
    static std::vector<std::string> messages()
    {
        std::vector<std::string> result;
        for (const auto& line : readLines(logFile()))
            result.push_back(messageOf(line));
        return result;
    }

    // Compares whole messages, so a text inside a longer line does not count. The file is read
    // while logging is still set up on it, so a message must be there once the logging call
    // returns.
    static bool logged(const std::string& message)
    {
        const auto all = messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }

    // Logging goes to a folder of the case's own while it lives, then back to
    // the suite's file (whose start the banner case reads).
    class OwnLogFolder {
    public:
        // The suite's folder is copied before the body overwrites folder_; the destructor needs
        // that copy to go back.
        explicit OwnLogFolder(const std::string& name) : suiteFolder_(folder_)
        {
            folder_ = env_->root() + "/" + name + "/";
            std::filesystem::create_directories(folder_);
            MutedConsole muted;
            zarv::setupLogging("backup", folder_);
        }
        ~OwnLogFolder()
        {
            folder_ = suiteFolder_;
            MutedConsole muted;
            zarv::setupLogging("backup", folder_);
        }

    private:
        const std::string suiteFolder_;
    };

    static inline std::unique_ptr<zarv::test::XdgEnvironment> env_;
    static inline std::string folder_;
};

TEST_F(LoggingTest, FileStartsWithTheBannerInTheLinePattern)
{
    const auto lines = readLines(logFile());
    // Stops the case before lines[0] to lines[4] are read from a file that is too short.
    ASSERT_GE(lines.size(), 5u);
    const std::vector<std::string> banner{kStars, "*** Logger Startup ****************************************", kStars,
                                          "Log file path: " + logFile(), kStars};
    const std::regex pattern(R"(\d{2}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \d+ backup - .*)");
    for (std::size_t i = 0; i < banner.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], pattern)) << lines[i];
        EXPECT_EQ(messageOf(lines[i]), banner[i]);
    }
}

TEST_F(LoggingTest, WritesTraceFormattedAndExceptionMessages)
{
    MutedConsole muted;
    // The explicit length of 14 (7 + 1 + 6) keeps the NUL and the text behind it in the string;
    // without it the constructor would stop at the NUL and nothing would be left to cut.
    zarv::logTrace(std::string("visible\0hidden", 14));
    const std::string longText(5000, 'x');
    zarv::logTracef("long %s end %d", longText.c_str(), 42);
    zarv::logException(Poco::NotFoundException("no such plan"));
    // With an empty message only the exception's name is logged, without the ": " seen in "Not
    // found: no such plan".
    zarv::logException(Poco::Exception(""));

    EXPECT_TRUE(logged("visible"));
    EXPECT_TRUE(logged("long " + longText + " end 42"));
    EXPECT_TRUE(logged("Not found: no such plan"));
    EXPECT_TRUE(logged("Exception"));
}

TEST_F(LoggingTest, RateLimitKeepsTheFirstLimitOfEachKey)
{
    struct Case {
        const char* key;
        std::vector<std::int32_t> limits; // one call per entry
        std::vector<bool> expected;
    };
    // The first call for a key fixes its limit, so 1, 1, 100, 100 still gives one message. Limits
    // of 0 and -1 let the first call through too. Counts outlive the loop, so each row needs a key
    // of its own.
    const std::vector<Case> cases{
        {"limit-zero", {0, 0, 0}, {true, false, false}},
        {"limit-three", {3, 3, 3, 3, 3}, {true, true, true, false, false}},
        {"later-limit-ignored", {1, 1, 100, 100}, {true, false, false, false}},
        {"negative-limit", {-1, -1}, {true, false}},
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < c.limits.size(); ++i)
            EXPECT_EQ(zarv::shouldLogLimited(c.key, c.limits[i]), c.expected[i]) << c.key << " call " << i;
    }
}

TEST_F(LoggingTest, LimitedHelpersWriteOnlyWhileTheKeyAllows)
{
    MutedConsole muted;
    for (int i = 0; i < 4; ++i) {
        // Calls 0 and 1 use up the limit of 2, and calls 2 and 3 are dropped. The two helpers have
        // separate keys so that neither uses up the other's share.
        zarv::logTraceLimited("limited-plain", 2, "plain " + std::to_string(i));
        zarv::logTracefLimited("limited-formatted", 2, "formatted %d", i);
    }
    EXPECT_TRUE(logged("plain 1"));
    EXPECT_FALSE(logged("plain 2"));
    EXPECT_TRUE(logged("formatted 1"));
    EXPECT_FALSE(logged("formatted 2"));
}

TEST_F(LoggingTest, FileRotatesAtTenMegabytesAndKeepsTenArchives)
{
    const OwnLogFolder rotated("rotation");
    // Ten archives of earlier runs already lie next to the file, ".9" the oldest.
    for (int i = 0; i < 10; ++i) {
        const std::string archive = logFile() + "." + std::to_string(i);
        std::ofstream(archive) << "old archive " << i << "\n";
        // Files written in one go could share a modification time and leave no clear oldest one.
        // Here ".0" is one hour old and ".9" ten hours.
        std::filesystem::last_write_time(archive,
                                         std::filesystem::file_time_type::clock::now() - std::chrono::hours(i + 1));
    }

    MutedConsole muted;
    const std::string block(1024 * 1024, 'r');
    // Ten blocks make 10,485,760 bytes, and the banner and line prefixes come on top, so the file
    // has passed the limit before the last message is written.
    for (int i = 0; i < 11; ++i)
        zarv::logTrace(block);
    zarv::logTrace("after rotation");

    EXPECT_TRUE(logged("after rotation"));
    EXPECT_LT(Poco::File(logFile()).getSize(), 10u * 1024 * 1024);
    EXPECT_GE(Poco::File(logFile() + ".0").getSize(), 10u * 1024 * 1024);
    // The eleventh archive pushed the oldest one out.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(Poco::File(logFile() + "." + std::to_string(i)).exists()) << i;
    EXPECT_FALSE(Poco::File(logFile() + ".10").exists());
}

TEST_F(LoggingTest, EmptyFolderPutsTheFileInTheCurrentDirectory)
{
    const std::string workDir = env_->root() + "/cwd";
    std::filesystem::create_directories(workDir);
    // The current directory belongs to the whole process, so it is saved here and put back before
    // the checks.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(workDir);
    {
        MutedConsole muted;
        zarv::setupLogging("backup", "");
        zarv::logTrace("in the current directory");
    }
    std::filesystem::current_path(previous);
    // Back to the suite's file for the tests that follow in this process.
    MutedConsole muted;
    zarv::setupLogging("backup", folder_);

    const auto lines = readLines(workDir + "/vaultring_backup.log");
    ASSERT_FALSE(lines.empty());
    // The fourth banner line shows the bare file name: an empty folder adds no separator in front,
    // which would have pointed at the root directory.
    EXPECT_EQ(messageOf(lines[3]), "Log file path: vaultring_backup.log");
    EXPECT_EQ(messageOf(lines.back()), "in the current directory");
}

} // namespace
