/*
 * Redirects four XDG variables into a new temporary folder and puts the old values back at the
 * end. The environment belongs to the whole process, so objects that overlap must end in reverse
 * order.
 */
#include "XdgEnvironment.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace zarv::test {

namespace {
const char* const kVariables[4] = {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"};
}

XdgEnvironment::XdgEnvironment() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarv-test-XXXXXX").string();
    // Replaces the X characters in place, so pattern then holds the real path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    root_ = pattern;
    const std::string values[4] = {dataHome(), dataDir(), configHome(), configDir()};
    for (int i = 0; i < 4; ++i) {
        const char* old = std::getenv(kVariables[i]);
        // Remembers unset apart from empty, as the destructor must unset the former.
        saved_[i] = Saved{kVariables[i], old != nullptr, old ? old : ""};
        std::filesystem::create_directories(values[i]);
        setenv(kVariables[i], values[i].c_str(), 1);
    }
}

XdgEnvironment::~XdgEnvironment() {
    for (const Saved& s : saved_) {
        if (s.present)
            setenv(s.name, s.value.c_str(), 1);
        else
            unsetenv(s.name);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

} // namespace zarv::test
