#pragma once

#include "datastore/BackupPlanStore.h"
#include "utils/Identifiers.h"

#include <json/value.h>

#include <list>
#include <string>
#include <vector>

namespace zarv {

// One plan marked favourite, as the favourites list of the UI shows it.
struct FavoriteBackupPlan {
    VaultRingID vaultringID;
    std::string vaultringName;
    UserID userID;
    std::string userFriendlyName;
    std::string backupPlanGUID;
    std::string backupPlanName;
};

} // namespace zarv

namespace zarv::json {

// {"favorite", "fileTypeExcludeMode", "guid", "maxFileSize", "name",
// "replicationCntDesired", "sharingPassword", "sharingPolicy", "versionPolicy",
// "versionPolicyParams"}. The reader keeps the caller's GUID when "guid" is
// absent and refuses with "missing <key>" / "invalid <key>" in the order of
// "name", "replicationCntDesired", "maxFileSize", "fileTypeExcludeMode",
// "versionPolicy", "versionPolicyParams", "sharingPolicy", "sharingPassword",
// "favorite".
void backupPlanToJson(const data::BackupPlan& plan, Json::Value& out);
void backupPlanFromJson(const Json::Value& in, data::BackupPlan& plan);
void backupPlanListToJson(const std::list<data::BackupPlan>& plans, Json::Value& out);
void backupPlanListToJson(const std::vector<data::BackupPlan>& plans, Json::Value& out);

// {"guid", "name", "passwordProtected"}.
void toJson(const data::SharedBackupPlan& plan, Json::Value& out);
void sharedBackupPlanListToJson(const std::list<data::SharedBackupPlan>& plans, Json::Value& out);
void sharedBackupPlanListToJson(const std::vector<data::SharedBackupPlan>& plans, Json::Value& out);

// {"vaultringGUID", "vaultringName", "userID", "userFriendlyName",
// "backupPlanGUID", "backupPlanName"}.
void toJson(const FavoriteBackupPlan& favorite, Json::Value& out);
void toJson(const std::list<FavoriteBackupPlan>& favorites, Json::Value& out);

} // namespace zarv::json
