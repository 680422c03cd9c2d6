#pragma once

namespace zarv::nativeui {

// The desktop program's main routine. The command line is ignored: the
// application gets the program's name only.
int runDesktopProgram(int argc, char** argv);

} // namespace zarv::nativeui
