// Does what the installer does before the agent first starts: makes sure the
// machine-wide machine id exists, creating it when absent, and prints it.
#include "utils/MachineIdentity.h"

#include <Poco/Exception.h>

#include <iostream>

int main() {
    try {
        std::cout << zarv::getMachineID(true).toString() << std::endl;
        return 0;
    } catch (const Poco::Exception& exception) {
        std::cerr << "zvrbackup-prepare: " << exception.displayText() << std::endl;
        return 1;
    }
}
