#pragma once

#include "utils/Identifiers.h"

#include <string>

namespace zarv {

// The local machine id, kept as the machine-wide string "machineGUID" under the
// product key. Loaded once per process; concurrent first callers wait for the
// load. Without a stored id: with create true a new random id is written and
// used; with create false the value is read ten times 100 ms apart and then
// Poco::Exception "failed to read machineID" is thrown. A failed write throws
// "failed to write machineID". After a throw the next call tries again with its
// own create flag. A stored text that is not a UUID gives the null id.
MachineID getMachineID(bool create = false);

// The run-once body behind getMachineID.
void loadOrCreateMachineID(bool create);

// The computer's host name as the network library reports it.
std::string getHostName();

} // namespace zarv
