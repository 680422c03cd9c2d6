/*
 * Checks how the data and configuration folders follow from the XDG environment variables. The
 * fixture's environment supplies usable values first; the later tests overwrite or unset them and
 * ask the folder functions again, so those must read the variables at each call.
 */
#include "platform/KnownFolders.h"

#include "XdgEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <pwd.h>
#include <unistd.h>

using namespace zarv::platform;

namespace {

// The home folder comes from the user database, not from HOME, and is empty when the user has no
// entry there.
std::string accountHome() {
    const passwd* entry = getpwuid(getuid());
    return entry ? entry->pw_dir : "";
}

struct FolderCase {
    const char* variable;
    std::function<std::string()> folder;
    std::string fallback; // used when the variable is unset or unusable
};

class KnownFoldersTest : public ::testing::Test {
protected:
    std::vector<FolderCase> cases() const {
        return {
            {"XDG_DATA_HOME", userDataFolder, accountHome() + "/.local/share"},
            {"XDG_DATA_DIRS", commonDataFolder, "/usr/local/share"},
            {"XDG_CONFIG_HOME", userConfigFolder, accountHome() + "/.config"},
            {"XDG_CONFIG_DIRS", commonConfigFolder, "/etc/xdg"},
        };
    }

    zarv::test::XdgEnvironment env;
};

TEST_F(KnownFoldersTest, FoldersFollowTheXdgVariables) {
    EXPECT_EQ(userDataFolder(), env.dataHome());
    EXPECT_EQ(commonDataFolder(), env.dataDir());
    EXPECT_EQ(userConfigFolder(), env.configHome());
    EXPECT_EQ(commonConfigFolder(), env.configDir());
}

TEST_F(KnownFoldersTest, UnsetEmptyOrRelativeValuesFallBackToTheDefaults) {
    for (const FolderCase& c : cases()) {
        // The cast gives the list one element type; a bare nullptr beside string literals would
        // not compile.
        for (const char* value : {static_cast<const char*>(nullptr), "", "relative/folder"}) {
            if (value)
                setenv(c.variable, value, 1);
            else
                unsetenv(c.variable);
            EXPECT_EQ(c.folder(), c.fallback) << c.variable << "=" << (value ? value : "(unset)");
        }
    }
}

TEST_F(KnownFoldersTest, ListsGiveTheirFirstAbsoluteEntryWithoutTrailingSlash) {
    // The relative entry is skipped and the slash dropped, so this list yields "/srv/share";
    // "/opt/xdg//" below loses both slashes.
    setenv("XDG_DATA_DIRS", "relative:/srv/share/:/usr/share", 1);
    setenv("XDG_CONFIG_DIRS", "/opt/xdg//:/etc/xdg", 1);
    setenv("XDG_DATA_HOME", "/home/someone/data/", 1);
    EXPECT_EQ(commonDataFolder(), "/srv/share");
    EXPECT_EQ(commonConfigFolder(), "/opt/xdg");
    EXPECT_EQ(userDataFolder(), "/home/someone/data");
}

} // namespace
