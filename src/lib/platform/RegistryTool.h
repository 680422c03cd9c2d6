#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zarv::platform {

// The zvrreg command line over the hives (arguments without the program name):
//   set user|machine <key path> <value name> dword|qword|string|expand|binary <data>
//   get user|machine <key path> <value name>
//   delete user|machine <key path> [<value name>]
//   list user|machine <key path>
// Numbers are decimal or 0x-prefixed hex; binary data is hex.
// Exit codes: 0 done, 1 key or value absent, 2 usage error, 3 the hive refused
// (access denied, unreadable or corrupt hive file).
int runRegistryTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

} // namespace zarv::platform
