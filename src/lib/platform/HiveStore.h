#pragma once

#include "platform/HiveTree.h"
#include "platform/Registry.h"

#include <functional>

// Loading and updating the hive files. Nothing is cached: every call reads the file.
namespace zarv::platform::hive {

// The current hive (a missing file is an empty hive).
RegistryStatus load(Hive hive, Key& root);

// Read-modify-write under the hive's lock: loads the hive, runs change on it
// and, when change answers Ok and altered the hive, writes it back atomically.
using Change = std::function<RegistryStatus(Key& root)>;
RegistryStatus update(Hive hive, const Change& change);

} // namespace zarv::platform::hive
