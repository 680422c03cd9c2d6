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

} // namespace zarv
