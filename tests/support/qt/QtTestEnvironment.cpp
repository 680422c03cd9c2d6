/*
 * Points the runtime and cache variables and QSettings' user path at folders below the fixture's
 * root, then puts both variables back on destruction.
 */
#include "QtTestEnvironment.h"

#include <QSettings>
#include <QString>

#include <cstdlib>
#include <filesystem>

namespace zarv::test {

QtTestEnvironment::QtTestEnvironment() {
    namespace fs = std::filesystem;
    const char* const names[2] = {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"};
    const std::string values[2] = {runtimeDir(), cacheHome()};
    for (int i = 0; i < 2; ++i) {
        const char* old = std::getenv(names[i]);
        // The old value is copied before setenv, which may invalidate getenv's pointer; the flag
        // tells an unset variable from an empty one.
        saved_[i] = Saved{names[i], old != nullptr, old ? old : ""};
        fs::create_directories(values[i]);
        setenv(names[i], values[i].c_str(), 1);
    }
    fs::permissions(runtimeDir(), fs::perms::owner_all, fs::perm_options::replace);
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, QString::fromStdString(configHome()));
}

QtTestEnvironment::~QtTestEnvironment() {
    for (const Saved& s : saved_) {
        if (s.present)
            setenv(s.name, s.value.c_str(), 1);
        else
            unsetenv(s.name);
    }
}

} // namespace zarv::test
