/*
 * Runs the registry tool on the arguments after the program's name.
 */
#include "platform/RegistryTool.h"

#include <iostream>

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return zarv::platform::runRegistryTool(arguments, std::cout, std::cerr);
}
