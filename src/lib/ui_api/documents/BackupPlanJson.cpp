/*
 * Converts backup plans, shared plans and favourites into JSON, and reads a full plan back. Each
 * list writer hands writeList a lambda that fills one element through the single-record writer, so
 * a record has the same keys alone and inside a list. The plan reader runs its checks on the whole
 * body before its first assignment, so a body refused by a check leaves the caller's plan
 * untouched. The functions share no state; results go into the argument the caller passes.
 */
#include "ui_api/documents/BackupPlanJson.h"

#include "ui_api/json/JsonReading.h"
#include "ui_api/json/JsonWriting.h"

namespace zarv::json {

namespace {

// Presence is tested before type, so an absent key is reported as missing and not as invalid.
void requireChecked(const Json::Value& in, const char* key, Json::ValueType kind) {
    requirePresent(in, key);
    requireType(in, key, kind);
}

// A template so that the std::list and std::vector overloads share one body; the lambda fixes the
// element type.
template <class Container>
void writePlans(const Container& plans, Json::Value& out) {
    writeList(plans, out, [](const data::BackupPlan& plan, Json::Value& element) { backupPlanToJson(plan, element); });
}

template <class Container>
void writeSharedPlans(const Container& plans, Json::Value& out) {
    writeList(plans, out, [](const data::SharedBackupPlan& plan, Json::Value& element) { toJson(plan, element); });
}

} // namespace

// Key and field names differ in places: "versionPolicy" carries versionPolicyType. A renamed key
// has to change in backupPlanFromJson too, or a written plan can no longer be sent back.
void backupPlanToJson(const data::BackupPlan& plan, Json::Value& out) {
    out["guid"] = plan.backupPlanGUID;
    out["name"] = plan.name;
    out["replicationCntDesired"] = plan.replicationCntDesired;
    out["maxFileSize"] = plan.maxFileSize;
    out["fileTypeExcludeMode"] = plan.fileTypeExcludeMode;
    out["versionPolicy"] = plan.versionPolicyType;
    out["versionPolicyParams"] = plan.versionPolicyParams;
    out["sharingPolicy"] = static_cast<Json::Int>(plan.sharingPolicy);
    out["sharingPassword"] = plan.sharingPassword;
    out["favorite"] = plan.favorite;
}

void backupPlanFromJson(const Json::Value& in, data::BackupPlan& plan) {
    // The order of the checks decides which error a client sees: a body without "name" and
    // "favorite" is refused for "name".
    requirePresent(in, "name");
    requireChecked(in, "replicationCntDesired", Json::intValue);
    requireChecked(in, "maxFileSize", Json::intValue);
    requireChecked(in, "fileTypeExcludeMode", Json::booleanValue);
    requireChecked(in, "versionPolicy", Json::intValue);
    requirePresent(in, "versionPolicyParams");
    requireChecked(in, "sharingPolicy", Json::intValue);
    requirePresent(in, "sharingPassword");
    requireChecked(in, "favorite", Json::booleanValue);

    // Optional, unlike the nine keys checked above. putBackupPlan sets the GUID from the URI
    // afterwards, whatever was read here.
    if (hasMember(in, "guid"))
        plan.backupPlanGUID = readText(in, "guid");
    plan.name = readText(in, "name");
    plan.replicationCntDesired = readInt32(in, "replicationCntDesired");
    plan.maxFileSize = readInt32(in, "maxFileSize");
    plan.fileTypeExcludeMode = readBool(in, "fileTypeExcludeMode");
    plan.versionPolicyType = readInt32(in, "versionPolicy");
    plan.versionPolicyParams = readText(in, "versionPolicyParams");
    plan.sharingPolicy = static_cast<data::BackupPlan::SharingPolicy>(readInt32(in, "sharingPolicy"));
    plan.sharingPassword = readText(in, "sharingPassword");
    plan.favorite = readBool(in, "favorite");
}

void backupPlanListToJson(const std::list<data::BackupPlan>& plans, Json::Value& out) {
    writePlans(plans, out);
}

void backupPlanListToJson(const std::vector<data::BackupPlan>& plans, Json::Value& out) {
    writePlans(plans, out);
}

// Tells readers whether a password is set, never the password itself.
void toJson(const data::SharedBackupPlan& plan, Json::Value& out) {
    out["guid"] = plan.backupPlanGUID;
    out["name"] = plan.name;
    out["passwordProtected"] = plan.passwordProtected;
}

void sharedBackupPlanListToJson(const std::list<data::SharedBackupPlan>& plans, Json::Value& out) {
    writeSharedPlans(plans, out);
}

void sharedBackupPlanListToJson(const std::vector<data::SharedBackupPlan>& plans, Json::Value& out) {
    writeSharedPlans(plans, out);
}

void toJson(const FavoriteBackupPlan& favorite, Json::Value& out) {
    out["vaultringGUID"] = favorite.vaultringID.toString();
    out["vaultringName"] = favorite.vaultringName;
    out["userID"] = favorite.userID.toString();
    out["userFriendlyName"] = favorite.userFriendlyName;
    out["backupPlanGUID"] = favorite.backupPlanGUID;
    out["backupPlanName"] = favorite.backupPlanName;
}

// The inner toJson call resolves to the single-favourite overload by its argument type, so this
// does not recurse.
void toJson(const std::list<FavoriteBackupPlan>& favorites, Json::Value& out) {
    writeList(favorites, out, [](const FavoriteBackupPlan& favorite, Json::Value& element) { toJson(favorite, element); });
}

} // namespace zarv::json
