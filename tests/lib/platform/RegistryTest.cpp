/*
 * Checks a registry kept in text files, one hive for the user and one for the machine, each below
 * an XDG configuration folder. Keys are opened or created by hive and path, and values are then
 * set, read, listed, copied or deleted through the key handle. Tests often write through one
 * handle and read back by hive and path, which shows that the data reached the shared hive and not
 * just the handle. The later tests change the file directly, damage it, or write to it from
 * several threads and processes at once.
 */
#include "platform/Registry.h"

#include "RegistryTestSupport.h"
#include "XdgEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zarv::platform;
using zarv::test::readRegistryValue;

namespace {

// The trailing backslash makes no difference to lookups: a hive section written without it is
// found by this path.
const std::string kProductKey = "SOFTWARE\\Harlix\\Harlix Tessary\\";

// Binary mode keeps line ends as they are, so the result can be compared byte for byte. A file
// that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The parent folders are made first because a test may write a hive before any key has been
// created. An existing file is replaced.
void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class RegistryTest : public ::testing::Test {
protected:
    // EXPECT is used because ASSERT needs a function returning void. After a failure the key is
    // still returned, and the test goes on with it.
    RegistryKey createKey(Hive hive, const std::string& path) {
        RegistryKey key;
        EXPECT_EQ(RegistryKey::create(hive, path, key), RegistryStatus::Ok);
        return key;
    }

    // GoogleTest builds a new fixture for each test, so each one gets its own environment object.
    // The tests for missing keys count on a user hive without the product key.
    zarv::test::XdgEnvironment env;
};

TEST_F(RegistryTest, HiveFilesLiveBelowTheXdgConfigurationFolders) {
    EXPECT_EQ(hiveFilePath(Hive::User), env.configHome() + "/Harlix/user.hive");
    EXPECT_EQ(hiveFilePath(Hive::Machine), env.configDir() + "/Harlix/machine.hive");
}

TEST_F(RegistryTest, EveryValueTypeRoundTripsThroughTheFile) {
    // The "utf8" literal is split before the "e" because a hex escape takes in all hex digits that
    // follow it. The explicit length 3 keeps the zero byte inside "a\0b", which would otherwise
    // end the string. The empty name is a value of its own, next to the named ones.
    const std::vector<std::pair<std::string, RegistryValue>> cases = {
        {"dword", RegistryValue::dword(0xdeadbeef)},
        {"qword", RegistryValue::qword(0x0123456789abcdefULL)},
        {"string", RegistryValue::string("plain text")},
        {"quoted", RegistryValue::string("a \"quote\", a \\ backslash,\na line feed\r\t and \x01\x7f")},
        {"utf8", RegistryValue::string("Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac")},
        {"nul inside", RegistryValue::string(std::string("a\0b", 3))},
        {"empty string", RegistryValue::string("")},
        {"expand", RegistryValue::expandString("%TEMP%\\folder")},
        {"binary", RegistryValue::binary({0x00, 0xff, 0x10, 0x0a})},
        {"empty binary", RegistryValue::binary({})},
        {"", RegistryValue::string("the default value")},
        {"name with \"quotes\" and \\ = : [x]\n", RegistryValue::dword(7)},
    };
    RegistryKey key = createKey(Hive::User, kProductKey);
    // All values are written before the first is read, so a write that damages an earlier entry
    // shows up too.
    for (const auto& [name, value] : cases)
        ASSERT_EQ(key.setValue(name, value), RegistryStatus::Ok) << name;
    for (const auto& [name, value] : cases)
        EXPECT_EQ(readRegistryValue(Hive::User, kProductKey, name), value) << name;

    RegistryValueList listed;
    ASSERT_EQ(key.listValues(listed), RegistryStatus::Ok);
    EXPECT_EQ(listed, cases); // in the order first written
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirFirstCase) {
    RegistryKey key = createKey(Hive::User, "SOFTWARE\\Harlix\\Harlix Tessary");
    ASSERT_EQ(key.setValue("portNumber", RegistryValue::dword(1)), RegistryStatus::Ok);
    ASSERT_EQ(key.setValue("PORTNUMBER", RegistryValue::dword(2)), RegistryStatus::Ok);

    // The second write replaced the 1 with 2 under the same entry, since names match without
    // regard to case. The path is matched the same way.
    EXPECT_EQ(readRegistryValue(Hive::User, "software\\HARLIX\\harlix tessary\\", "PortNumber"), RegistryValue::dword(2));
    RegistryValueList values;
    ASSERT_EQ(key.listValues(values), RegistryStatus::Ok);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].first, "portNumber");

    // Creating the path in lower case must reuse the existing keys and add just "DB". Otherwise
    // the parent would list a second "harlix tessary" beside the first.
    RegistryKey again;
    ASSERT_EQ(RegistryKey::create(Hive::User, "software\\harlix\\harlix tessary\\DB", again), RegistryStatus::Ok);
    RegistryKey parent;
    ASSERT_EQ(RegistryKey::open(Hive::User, "SOFTWARE\\Harlix", parent), RegistryStatus::Ok);
    std::vector<std::string> subkeys;
    ASSERT_EQ(parent.listSubkeys(subkeys), RegistryStatus::Ok);
    EXPECT_EQ(subkeys, std::vector<std::string>{"Harlix Tessary"});
}

TEST_F(RegistryTest, MissingKeysAndValuesAnswerNotFound) {
    RegistryKey key;
    EXPECT_EQ(RegistryKey::open(Hive::User, kProductKey, key), RegistryStatus::NotFound);
    EXPECT_FALSE(key.isOpen());
    key = createKey(Hive::User, kProductKey);
    RegistryValue value = RegistryValue::dword(5);
    EXPECT_EQ(key.getValue("absent", value), RegistryStatus::NotFound);
    EXPECT_EQ(value, RegistryValue::dword(5)); // untouched
    EXPECT_EQ(key.deleteValue("absent"), RegistryStatus::NotFound);
    EXPECT_EQ(key.deleteSubkeyTree("absent"), RegistryStatus::NotFound);
}

TEST_F(RegistryTest, NumbersOfTheWrongSizeAndClosedKeysAreRefused) {
    RegistryKey key = createKey(Hive::User, kProductKey);
    // The byte count has to fit the type: two bytes are refused for a dword and four for a qword.
    // That is InvalidData, whereas using a key that was never opened is InvalidParameter.
    EXPECT_EQ(key.setValue("short", RegistryValue{RegistryType::Dword, {1, 2}}), RegistryStatus::InvalidData);
    EXPECT_EQ(key.setValue("long", RegistryValue{RegistryType::Qword, {1, 2, 3, 4}}), RegistryStatus::InvalidData);
    RegistryKey closed;
    RegistryValue value;
    EXPECT_EQ(closed.getValue("x", value), RegistryStatus::InvalidParameter);
    EXPECT_EQ(closed.setValue("x", value), RegistryStatus::InvalidParameter);
    // A line feed is refused in a key name although a value name may contain one, as the round
    // trip test shows.
    EXPECT_EQ(RegistryKey::create(Hive::User, "SOFTWARE\\bad\nname", key), RegistryStatus::InvalidParameter);
}

TEST_F(RegistryTest, SubkeysAreListedSortedAndDeletedWithTheirTree) {
    RegistryKey product = createKey(Hive::User, kProductKey);
    RegistryKey child;
    // Creating "b\deep\deeper" also creates the levels above it. The listing below shows direct
    // children, so just "b" appears from that path.
    for (const char* path : {"b\\deep\\deeper", "A", "c"})
        ASSERT_EQ(product.createSubkey(path, child), RegistryStatus::Ok);
    std::vector<std::string> names;
    ASSERT_EQ(product.listSubkeys(names), RegistryStatus::Ok);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c"}));

    RegistryKey deep;
    // This handle is taken before the deletion and points inside the tree that goes away with "B".
    ASSERT_EQ(product.openSubkey("B\\Deep", deep), RegistryStatus::Ok);
    ASSERT_EQ(product.deleteSubkeyTree("B"), RegistryStatus::Ok);
    ASSERT_EQ(product.listSubkeys(names), RegistryStatus::Ok);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "c"}));
    // A handle on a deleted key sees it gone.
    EXPECT_EQ(deep.setValue("x", RegistryValue::dword(1)), RegistryStatus::NotFound);
    // Creating a subkey through the stale handle must not bring the deleted path back.
    EXPECT_EQ(deep.createSubkey("again", child), RegistryStatus::NotFound);
    // An empty path would name the key itself, and that is refused.
    EXPECT_EQ(product.deleteSubkeyTree(""), RegistryStatus::InvalidParameter);
}

TEST_F(RegistryTest, CopyTreeMergesValuesAndSubkeysWithinAndAcrossHives) {
    RegistryKey source = createKey(Hive::User, "SOFTWARE\\Old");
    RegistryKey sub;
    ASSERT_EQ(source.setValue("a", RegistryValue::dword(1)), RegistryStatus::Ok);
    ASSERT_EQ(source.createSubkey("Sub\\Inner", sub), RegistryStatus::Ok);
    ASSERT_EQ(sub.setValue("b", RegistryValue::binary({1, 2, 3})), RegistryStatus::Ok);
    RegistryKey destination = createKey(Hive::User, "SOFTWARE\\New");
    // "A" differs from the source's "a" only in case, so the copy has to overwrite the 9 with 1,
    // while "kept" has no counterpart and stays 3.
    ASSERT_EQ(destination.setValue("A", RegistryValue::dword(9)), RegistryStatus::Ok);
    ASSERT_EQ(destination.setValue("kept", RegistryValue::dword(3)), RegistryStatus::Ok);

    ASSERT_EQ(source.copyTreeTo(destination), RegistryStatus::Ok);
    EXPECT_EQ(readRegistryValue(Hive::User, "SOFTWARE\\New", "a"), RegistryValue::dword(1));
    EXPECT_EQ(readRegistryValue(Hive::User, "SOFTWARE\\New", "kept"), RegistryValue::dword(3));
    EXPECT_EQ(readRegistryValue(Hive::User, "SOFTWARE\\New\\Sub\\Inner", "b"), RegistryValue::binary({1, 2, 3}));

    RegistryKey machine = createKey(Hive::Machine, "SOFTWARE\\Copy");
    ASSERT_EQ(source.copyTreeTo(machine), RegistryStatus::Ok);
    EXPECT_EQ(readRegistryValue(Hive::Machine, "SOFTWARE\\Copy\\Sub\\Inner", "b"), RegistryValue::binary({1, 2, 3}));

    // Into its own subtree: copies the tree as it was, once.
    ASSERT_EQ(source.copyTreeTo(sub), RegistryStatus::Ok);
    EXPECT_EQ(readRegistryValue(Hive::User, "SOFTWARE\\Old\\Sub\\Inner\\Sub\\Inner", "b"), RegistryValue::binary({1, 2, 3}));
    RegistryKey tooDeep;
    // The target lies inside the source, so a copy that read its own output would nest without
    // end. One copy gives Old\Sub\Inner\Sub\Inner, and nothing named Sub may exist below that.
    EXPECT_EQ(sub.openSubkey("Sub\\Inner\\Sub", tooDeep), RegistryStatus::NotFound);
}

TEST_F(RegistryTest, UserHiveIsPrivateAndMachineHiveReadableByAll) {
    // Creating a key is enough to write the hive file, so there is something to examine without
    // setting a value.
    createKey(Hive::User, kProductKey);
    createKey(Hive::Machine, kProductKey);
    struct stat info{};
    ASSERT_EQ(::stat(hiveFilePath(Hive::User).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((env.configHome() + "/Harlix").c_str(), &info), 0);
    // For the folder, just the group and other bits must be clear; the owner's bits are not
    // checked.
    EXPECT_EQ(info.st_mode & 0077, 0u);
    ASSERT_EQ(::stat(hiveFilePath(Hive::Machine).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(RegistryTest, AHiveChangedOnDiskIsSeenAtTheNextRead) {
    RegistryKey key = createKey(Hive::Machine, kProductKey);
    ASSERT_EQ(key.setValue("portNumber", RegistryValue::dword(1)), RegistryStatus::Ok);
    // The handle above stays open while the file is replaced. The text mixes both kinds of line
    // ends, a comment, a blank line and upper case hex digits, all of which must be accepted.
    // 0000C350 is 50000.
    writeFile(hiveFilePath(Hive::Machine),
              "HARLIX-HIVE 1\r\n"
              "# written by another program\n"
              "\n"
              "[SOFTWARE\\Harlix\\Harlix Tessary]\r\n"
              "\"portNumber\"=dword:00000001\n"
              "\"UseHTTP\"=dword:00000001\n"
              "\"PORTNUMBER\"=dword:0000C350\n");
    EXPECT_EQ(readRegistryValue(Hive::Machine, kProductKey, "portNumber"), RegistryValue::dword(50000));
    EXPECT_EQ(readRegistryValue(Hive::Machine, kProductKey, "UseHTTP"), RegistryValue::dword(1));
    RegistryValueList values; // a name written twice is one value, the last one
    ASSERT_EQ(key.listValues(values), RegistryStatus::Ok);
    // The repeated name keeps the spelling and place of its first line and takes the value of its
    // last.
    EXPECT_EQ(values, (RegistryValueList{{"portNumber", RegistryValue::dword(50000)},
                                         {"UseHTTP", RegistryValue::dword(1)}}));
}

TEST_F(RegistryTest, ACorruptHiveIsNeitherReadNorOverwritten) {
    // Each text breaks one rule: the header, the closing bracket, the number of digits, an even
    // count of binary digits, the closing quote, the known escapes, the known types, or the quotes
    // around a name.
    const std::vector<std::string> corrupt = {
        "not a hive\n",
        "HARLIX-HIVE 1\n[SOFTWARE\n",
        "HARLIX-HIVE 1\n[K]\n\"v\"=dword:123\n",
        "HARLIX-HIVE 1\n[K]\n\"v\"=qword:00000001\n",
        "HARLIX-HIVE 1\n[K]\n\"v\"=binary:abc\n",
        "HARLIX-HIVE 1\n[K]\n\"v\"=sz:\"unterminated\n",
        "HARLIX-HIVE 1\n[K]\n\"v\"=sz:\"bad escape \\q\"\n",
        "HARLIX-HIVE 1\n[K]\n\"v\"=float:1\n",
        "HARLIX-HIVE 1\n[K]\nv=dword:00000001\n",
    };
    for (const std::string& text : corrupt) {
        writeFile(hiveFilePath(Hive::User), text);
        RegistryKey key;
        // The first text has no key "K" at all, yet the answer is CorruptHive and not NotFound:
        // the format is judged before the lookup.
        EXPECT_EQ(RegistryKey::open(Hive::User, "K", key), RegistryStatus::CorruptHive) << text;
        // Creating an unrelated key is refused as well, because it would mean rewriting a file
        // that could not be understood.
        EXPECT_EQ(RegistryKey::create(Hive::User, "Other", key), RegistryStatus::CorruptHive) << text;
        EXPECT_EQ(readFile(hiveFilePath(Hive::User)), text);
    }
}

TEST_F(RegistryTest, WritesLeaveNoTemporaryFilesBehind) {
    RegistryKey key = createKey(Hive::User, kProductKey);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(key.setValue("v" + std::to_string(i), RegistryValue::dword(i)), RegistryStatus::Ok);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(env.configHome() + "/Harlix"))
        files.push_back(entry.path().filename().string());
    // A directory iterator promises no order, so the names are sorted before the comparison. The
    // lock file is expected to stay; a third name would be a leftover.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"user.hive", "user.hive.lock"}));
}

TEST_F(RegistryTest, ConcurrentWritersInThreadsLoseNoValue) {
    createKey(Hive::User, kProductKey);
    constexpr int kThreads = 8;
    constexpr int kWrites = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread opens its own handle, so handles are not shared between threads. A failed
        // ASSERT leaves this lambda only, and the test still joins every thread.
        threads.emplace_back([t] {
            RegistryKey key;
            ASSERT_EQ(RegistryKey::open(Hive::User, kProductKey, key), RegistryStatus::Ok);
            for (int i = 0; i < kWrites; ++i)
                ASSERT_EQ(key.setValue("t" + std::to_string(t) + "-" + std::to_string(i), RegistryValue::dword(i)),
                          RegistryStatus::Ok);
        });
    }
    for (auto& thread : threads)
        thread.join();
    RegistryKey key = createKey(Hive::User, kProductKey);
    RegistryValueList values;
    ASSERT_EQ(key.listValues(values), RegistryStatus::Ok);
    // The names differ by thread and index, as in "t3-7", so 8 threads with 20 writes must leave
    // 160 values. A writer saving over a stale copy of the hive would lower the count.
    EXPECT_EQ(values.size(), static_cast<std::size_t>(kThreads * kWrites));
}

// Child processes write through their own hive code; the parent reads what they wrote.
TEST_F(RegistryTest, ValuesWrittenByOtherProcessesAreReadAndNoneIsLost) {
    // The key must exist before the fork, because the children open it and do not create it.
    createKey(Hive::Machine, kProductKey);
    constexpr int kChildren = 4;
    constexpr int kWrites = 15;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            RegistryKey key;
            bool ok = RegistryKey::open(Hive::Machine, kProductKey, key) == RegistryStatus::Ok;
            for (int i = 0; ok && i < kWrites; ++i)
                ok = key.setValue("p" + std::to_string(c) + "-" + std::to_string(i),
                                  RegistryValue::dword(70000 + i)) == RegistryStatus::Ok;
            // _exit skips destructors, so the child does not tear down the fixture it shares with
            // the parent. Its exit code carries the result, since a failed expectation in the
            // child would not reach the parent.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        // Waiting for all children comes before the reads, so that their writes are complete.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // This is the last write of the last child: c is 3 and i is 14, hence 70000 + 14. In all, 4
    // children with 15 writes leave 60 values.
    EXPECT_EQ(readRegistryValue(Hive::Machine, kProductKey, "p3-14"), RegistryValue::dword(70014));
    RegistryKey key = createKey(Hive::Machine, kProductKey);
    RegistryValueList values;
    ASSERT_EQ(key.listValues(values), RegistryStatus::Ok);
    EXPECT_EQ(values.size(), static_cast<std::size_t>(kChildren * kWrites));
}

TEST_F(RegistryTest, SetValueIfAbsentKeepsTheFirstValue) {
    RegistryKey key = createKey(Hive::Machine, kProductKey);
    EXPECT_EQ(key.setValueIfAbsent("machineGUID", RegistryValue::string("first")), RegistryStatus::Ok);
    // The other spelling counts as the same name, so the first string stays and the caller learns
    // that it lost.
    EXPECT_EQ(key.setValueIfAbsent("MACHINEGUID", RegistryValue::string("second")), RegistryStatus::AlreadyExists);
    EXPECT_EQ(readRegistryValue(Hive::Machine, kProductKey, "machineGUID"), RegistryValue::string("first"));
}

} // namespace
