#pragma once

#include <string>

namespace zarv::test {

// Points the platform's known folders (both data folders, both registry hives
// and the data-protection key, which all live under the XDG base directories)
// at a fresh private temporary tree for the lifetime of the object, and
// restores the previous variables afterwards.
class XdgEnvironment {
public:
    XdgEnvironment();
    ~XdgEnvironment();
    XdgEnvironment(const XdgEnvironment&) = delete;
    XdgEnvironment& operator=(const XdgEnvironment&) = delete;

    const std::string& root() const { return root_; }
    std::string dataHome() const { return root_ + "/data-home"; }
    std::string dataDir() const { return root_ + "/data-dir"; }
    std::string configHome() const { return root_ + "/config-home"; }
    std::string configDir() const { return root_ + "/config-dir"; }

private:
    std::string root_;
    struct Saved {
        const char* name;
        bool present;
        std::string value;
    };
    Saved saved_[4];
};

} // namespace zarv::test
