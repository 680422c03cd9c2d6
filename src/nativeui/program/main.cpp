// harlix-tessary: the desktop program.
#include "nativeui/DesktopProgram.h"

int main(int argc, char** argv) { return zarv::nativeui::runDesktopProgram(argc, argv); }
