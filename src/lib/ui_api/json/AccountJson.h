#pragma once

#include "ui_api/json/AccountRequests.h"
#include "ui_api/json/JsonReading.h"

#include <list>

namespace zarv::json {

// Pool credentials {"ID" (optional), "name", "password", "passphrase"}.
void fromJson(const Json::Value& in, VaultringCredentials& credentials);
// {"vaultring": credentials, "useraccount": user account}.
void fromJson(const Json::Value& in, VaultringCreationRequest& request);

// {"name", "password", "displayName", "emailVerified", "recoveryData"}. The
// reader takes "emailVerified" only when it is a boolean-like value, and a
// recovery answer of index -1 without "answer".
void toJson(const UserAccount& account, Json::Value& out);
void fromJson(const Json::Value& in, UserAccount& account);
// {"index", "answer"}.
void toJson(const RecoveryAnswer& answer, Json::Value& out);

// {"name", "password", "recoveryData"}; every recovery answer needs "answer".
void fromJson(const Json::Value& in, PasswordResetRequest& request);

// {"machineVRGUID", "hostname"}; a null machine id is refused.
void toJson(const MachineIDAndName& machine, Json::Value& out);
void fromJson(const Json::Value& in, MachineIDAndName& machine);
void toJson(const std::list<MachineIDAndName>& machines, Json::Value& out);
void fromJson(const Json::Value& in, std::list<MachineIDAndName>& machines);

} // namespace zarv::json
