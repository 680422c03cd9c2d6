#pragma once

#include "utils/Identifiers.h"

#include <string>

namespace zarv {

// A pool as the storage service lists it and as the pool registry keeps it.
struct VaultringNameAndID {
    VaultRingID ID;
    std::string name;
    bool joined = false;
    bool enabled = true;

    std::string getName() const { return name; }
};

// A pool's identity and secrets as its creation request carries them.
struct VaultringCredentials {
    VaultRingID ID;
    std::string name;
    std::string password;
    std::string passphrase;
    bool enabled = true; // carried by no document
};

// A machine of a pool with its host name.
struct MachineIDAndName {
    MachineID machineID;
    std::string hostname;
};

} // namespace zarv
