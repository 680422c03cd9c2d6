/*
 * Checks the command line tool for the registry by calling its entry function in the test process
 * with an argument list and two string streams. The exit codes are the contract: 0 for success, 1
 * when a key or value is absent, 2 for a command line that is refused. State passes from one call
 * to the next through the hive files alone, so a set in one call is seen by a get in a later one.
 */
#include "platform/RegistryTool.h"

#include "platform/Registry.h"
#include "XdgEnvironment.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace zarv::platform;

namespace {

const std::string kProductKey = "SOFTWARE\\Harlix\\Harlix Tessary\\";

struct Result {
    int code;
    std::string out;
    std::string err;
};

class RegistryToolTest : public ::testing::Test {
protected:
    // Each call stands for one run of the tool, with new streams, so output from an earlier run
    // never mixes in.
    Result run(const std::vector<std::string>& arguments) {
        std::ostringstream out;
        std::ostringstream err;
        int code = runRegistryTool(arguments, out, err);
        return {code, out.str(), err.str()};
    }

    zarv::test::XdgEnvironment env;
};

TEST_F(RegistryToolTest, SetThenGetPrintsEachType) {
    struct Case {
        std::string type, data, printed;
    };
    // Numbers are printed in decimal whatever the input form, so 0xC350 comes back as 50000.
    // Binary data comes back in lower case, and an empty value still prints its line feed.
    const std::vector<Case> cases = {
        {"dword", "70000", "70000\n"},
        {"dword", "0xC350", "50000\n"},
        {"qword", "18446744073709551615", "18446744073709551615\n"},
        {"string", "4:00 AM", "4:00 AM\n"},
        {"expand", "%APPDATA%\\x", "%APPDATA%\\x\n"},
        {"binary", "00FF10", "00ff10\n"},
        {"binary", "", "\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run({"set", "machine", kProductKey, "value", c.type, c.data}).code, 0) << c.type << c.data;
        // All cases reuse one value name, so each set also replaces a value of the previous type;
        // the upper case name must still find it.
        Result got = run({"get", "machine", kProductKey, "VALUE"});
        EXPECT_EQ(got.code, 0);
        EXPECT_EQ(got.out, c.printed);
    }
}

TEST_F(RegistryToolTest, WritesTheHiveTheLibraryReads) {
    ASSERT_EQ(run({"set", "machine", kProductKey, "portNumber", "dword", "50123"}).code, 0);
    RegistryKey key;
    RegistryValue value;
    ASSERT_EQ(RegistryKey::open(Hive::Machine, kProductKey, key), RegistryStatus::Ok);
    ASSERT_EQ(key.getValue("portNumber", value), RegistryStatus::Ok);
    EXPECT_EQ(value, RegistryValue::dword(50123));
    EXPECT_EQ(RegistryKey::open(Hive::User, kProductKey, key), RegistryStatus::NotFound);
}

TEST_F(RegistryToolTest, AbsentKeysAndValuesExitWithOne) {
    EXPECT_EQ(run({"get", "user", kProductKey, "portNumber"}).code, 1);
    EXPECT_EQ(run({"list", "user", kProductKey}).code, 1);
    EXPECT_EQ(run({"delete", "user", kProductKey}).code, 1);
    // From here the key exists, so the next two failures are about the missing value and not the
    // missing key.
    ASSERT_EQ(run({"set", "user", kProductKey, "a", "dword", "1"}).code, 0);
    EXPECT_EQ(run({"get", "user", kProductKey, "b"}).code, 1);
    EXPECT_EQ(run({"delete", "user", kProductKey, "b"}).code, 1);
}

TEST_F(RegistryToolTest, ListShowsSubkeysThenValues) {
    run({"set", "user", kProductKey + "DB", "backup_registry", "binary", "0102"});
    run({"set", "user", kProductKey, "portNumber", "dword", "8080"});
    run({"set", "user", kProductKey, "note", "string", "two\nlines"});
    Result listed = run({"list", "user", kProductKey});
    EXPECT_EQ(listed.code, 0);
    // The key line comes first and the values follow in the order written. The line feed in "note"
    // is printed as an escape, which keeps one line per entry.
    EXPECT_EQ(listed.out,
              "key\t\"DB\"\n"
              "value\t\"portNumber\"\tdword\t8080\n"
              "value\t\"note\"\tstring\t\"two\\nlines\"\n");
}

TEST_F(RegistryToolTest, DeleteRemovesAValueOrTheWholeKeyTree) {
    run({"set", "user", "SOFTWARE\\Harlix\\Zarv\\Vaultring", "a", "dword", "1"});
    run({"set", "user", kProductKey, "keep", "dword", "1"});
    run({"set", "user", kProductKey, "drop", "dword", "1"});
    EXPECT_EQ(run({"delete", "user", kProductKey, "drop"}).code, 0);
    EXPECT_EQ(run({"get", "user", kProductKey, "drop"}).code, 1);
    // Zarv and Harlix Tessary are siblings: this removes Vaultring with its parent but must leave
    // the product key alone.
    EXPECT_EQ(run({"delete", "user", "SOFTWARE\\Harlix\\Zarv\\"}).code, 0);
    EXPECT_EQ(run({"list", "user", "SOFTWARE\\Harlix\\Zarv"}).code, 1);
    EXPECT_EQ(run({"get", "user", kProductKey, "keep"}).out, "1\n");
}

TEST_F(RegistryToolTest, BadCommandLinesExitWithTwoAndUsage) {
    // 4294967296 is 2^32, one more than a dword can hold. The other bad data are a sign, trailing
    // letters, an odd number of hex digits and characters that are not hex. "list" takes no value
    // name, so "extra" is refused.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"get", "user"},
        {"get", "everyone", kProductKey, "a"},
        {"fetch", "user", kProductKey, "a"},
        {"set", "user", kProductKey, "a", "dword"},
        {"set", "user", kProductKey, "a", "dword", "4294967296"},
        {"set", "user", kProductKey, "a", "dword", "-1"},
        {"set", "user", kProductKey, "a", "dword", "12abc"},
        {"set", "user", kProductKey, "a", "binary", "abc"},
        {"set", "user", kProductKey, "a", "binary", "zz"},
        {"set", "user", kProductKey, "a", "float", "1.5"},
        {"list", "user", kProductKey, "extra"},
    };
    for (const auto& arguments : bad) {
        Result result = run(arguments);
        EXPECT_EQ(result.code, 2) << ::testing::PrintToString(arguments);
        EXPECT_NE(result.err.find("usage: zvrreg"), std::string::npos);
    }
    EXPECT_EQ(run({"get", "user", kProductKey, "a"}).code, 1); // nothing was written
}

TEST_F(RegistryToolTest, DeletingTheWholeHiveIsRefused) {
    run({"set", "user", kProductKey, "a", "dword", "1"});
    // A lone backslash names no key below the hive. It counts as a bad command line, and the value
    // set before must survive.
    EXPECT_EQ(run({"delete", "user", "\\"}).code, 2);
    EXPECT_EQ(run({"get", "user", kProductKey, "a"}).code, 0);
}

} // namespace
