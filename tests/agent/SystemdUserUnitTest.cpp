/*
 * Covers the systemd user unit in two parts: the text made from a ServiceRegistration, and the
 * files written to and removed from the user's unit folder. The text tests compare strings and
 * need no folders. The file tests work inside an XdgEnvironment and follow the unit together with
 * its link in default.target.wants, which is what makes it start at login.
 */
#include "FileText.h"
#include "XdgEnvironment.h"

#include "agent/SystemdUserUnit.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace zarv::test {
namespace {

// Leaves description and displayName unset, so tests can add them one at a time.
ServiceRegistration registration() {
    ServiceRegistration r;
    r.serviceName = "zvrbackup";
    r.executable = "/opt/harlix/bin/zvrbackup";
    return r;
}

TEST(SystemdUserUnitText, StartsTheExecutableAndIsWantedAtLogin) {
    ServiceRegistration r = registration();
    r.description = "Harlix backup agent";
    EXPECT_EQ("[Unit]\n"
              "Description=Harlix backup agent\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "ExecStart=\"/opt/harlix/bin/zvrbackup\"\n"
              "\n"
              "[Install]\n"
              "WantedBy=default.target\n",
              makeUnitText(r));
}

TEST(SystemdUserUnitText, DescriptionFallsBackToDisplayNameThenServiceName) {
    ServiceRegistration r = registration();
    // With neither text set, the service name is used. Each step below adds a text that takes
    // precedence over the one before.
    EXPECT_NE(std::string::npos, makeUnitText(r).find("Description=zvrbackup\n"));
    r.displayName = "Backup";
    EXPECT_NE(std::string::npos, makeUnitText(r).find("Description=Backup\n"));
    r.description = "The agent";
    EXPECT_NE(std::string::npos, makeUnitText(r).find("Description=The agent\n"));
}

TEST(SystemdUserUnitText, CommandLineTextsCannotAddDirectivesOrExpand) {
    struct Case {
        std::string description;
        std::string executable;
        std::string descriptionLine;
        std::string execLine;
    };
    // The first case turns the line break into a space, so the injected text stays part of the
    // description. The others double % and $, which systemd would expand, and put a backslash
    // before quotes and backslashes inside the quoted path.
    const Case cases[] = {
        {"a\nExecStartPre=/bin/evil", "/bin/x", "Description=a ExecStartPre=/bin/evil\n", "ExecStart=\"/bin/x\"\n"},
        {"100% %h", "/my apps/zvr backup", "Description=100%% %%h\n", "ExecStart=\"/my apps/zvr backup\"\n"},
        {"ok", "/a\"b\\c$HOME%i", "Description=ok\n", "ExecStart=\"/a\\\"b\\\\c$$HOME%%i\"\n"},
    };
    for (const Case& c : cases) {
        ServiceRegistration r = registration();
        r.description = c.description;
        r.executable = c.executable;
        const std::string text = makeUnitText(r);
        EXPECT_NE(std::string::npos, text.find(c.descriptionLine)) << text;
        EXPECT_NE(std::string::npos, text.find(c.execLine)) << text;
        // The words may remain within the Description line; what must not happen is that they
        // begin a line, where systemd would read them as a directive.
        EXPECT_EQ(std::string::npos, text.find("\nExecStartPre")) << text;
    }
}

// The paths are worked out on each call, from the folders that env_ has set up.
class SystemdUserUnitFiles : public ::testing::Test {
protected:
    std::string folder() const { return userUnitFolder(); }
    std::string unit() const { return folder() + "/zvrbackup.service"; }
    std::string link() const { return folder() + "/default.target.wants/zvrbackup.service"; }

    XdgEnvironment env_;
};

TEST_F(SystemdUserUnitFiles, UnitFolderIsBelowTheUserConfiguration) {
    EXPECT_EQ(env_.configHome() + "/systemd/user", folder());
}

TEST_F(SystemdUserUnitFiles, AutomaticStartLinksTheUnitAndManualUnlinksIt) {
    ServiceRegistration r = registration();
    r.startAtLogin = true;
    writeUserUnit(folder(), r);
    EXPECT_EQ(makeUnitText(r), readWholeFile(unit()));
    // readlink adds no terminator. The zeroed buffer and the one byte held back make target a
    // proper string.
    char target[4096] = {};
    ASSERT_GT(::readlink(link().c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(unit(), std::string(target));

    r.startAtLogin = false;
    r.description = "changed";
    // Writing again over an existing unit must replace its text and also take away the link left
    // from the automatic start.
    writeUserUnit(folder(), r);
    EXPECT_EQ(makeUnitText(r), readWholeFile(unit()));
    EXPECT_FALSE(Poco::File(link()).exists());
}

TEST_F(SystemdUserUnitFiles, RemovingTakesUnitAndLinkAndReportsAMissingUnit) {
    ServiceRegistration r = registration();
    r.startAtLogin = true;
    writeUserUnit(folder(), r);
    EXPECT_TRUE(removeUserUnit(folder(), "zvrbackup"));
    EXPECT_FALSE(Poco::File(unit()).exists());
    EXPECT_FALSE(Poco::File(link()).exists());
    // The unit is gone by now, so the second removal has nothing to do and says so by returning
    // false.
    EXPECT_FALSE(removeUserUnit(folder(), "zvrbackup"));
}

} // namespace
} // namespace zarv::test
