#pragma once

#include <QString>

namespace zarv::nativeui {

// The update feed's address: the per-user "appCastURL" when present (also
// when empty, which the check then refuses), else the built-in one.
QString configuredAppcastUrl();

// The desktop program's main routine. The command line is ignored: the
// application gets the program's name only.
int runDesktopProgram(int argc, char** argv);

} // namespace zarv::nativeui
