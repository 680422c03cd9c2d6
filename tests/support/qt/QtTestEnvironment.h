#pragma once

#include "XdgEnvironment.h"

#include <string>

namespace zarv::test {

// XdgEnvironment plus the folders Qt asks for: XDG_RUNTIME_DIR (mode 0700, as
// Qt requires) and XDG_CACHE_HOME. QSettings reads XDG_CONFIG_HOME only once
// per process, so its user path is pointed at the fixture's folder as well.
class QtTestEnvironment : public XdgEnvironment {
public:
    QtTestEnvironment();
    ~QtTestEnvironment();

    std::string runtimeDir() const { return root() + "/runtime"; }
    std::string cacheHome() const { return root() + "/cache-home"; }

private:
    struct Saved {
        const char* name;
        bool present;
        std::string value;
    };
    Saved saved_[2];
};

} // namespace zarv::test
