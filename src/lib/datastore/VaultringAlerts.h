#pragma once

#include "ui_api/json/AlertType.h"
#include "utils/Identifiers.h"

#include <string>

namespace zarv {

// The two alert callbacks of AlertHook: store a finished message as an alert
// in the backup database of every local identity of one pool, or of every
// local identity. The message is stored as it is (never used as a format).
// False only when the identity list cannot be read; a failure for one
// identity does not stop the others. An exception taking a session passes.
bool addVaultringAlert(const VaultRingID& pool, const std::string& link, const std::string& linkDescription,
                       const std::string& key, data::AlertType type, const std::string& message);
bool addAlertForAllVaultrings(const std::string& link, const std::string& linkDescription, const std::string& key,
                              data::AlertType type, const std::string& message);

// Installs both callbacks in AlertHook; they stay until the process ends.
void installVaultringAlertCallbacks();

} // namespace zarv
