/*
 * Turns catalogue records (file types, selection rules, storage destinations, local files and
 * stored versions) into JSON, and reads the two rule kinds and destinations back. Each record has
 * one writer that names its keys; the list and vector overloads pass through writeRecords, which
 * calls that writer per element. A page of local files nests such a list under its own key. The
 * readers differ in how they treat a refused body: two check every key before assigning, while the
 * file selection rule is filled as it is checked.
 */
#include "ui_api/documents/CatalogJson.h"

#include "ui_api/json/JsonReading.h"
#include "ui_api/json/JsonWriting.h"

namespace zarv::json {

namespace {

// The list writer of any record with an element writer above.
template <class Container>
void writeRecords(const Container& records, Json::Value& out) {
    // The generic lambda picks the toJson overload from the record's type. The overloads are
    // declared in the header, so they are found here although their bodies come further down; a
    // new record type needs its writer declared there to be usable in a list.
    writeList(records, out, [](const auto& record, Json::Value& element) { toJson(record, element); });
}

} // namespace

// The JSON keys say "Versioning" where the fields say VersionPolicy, so the two cannot be derived
// from each other.
void toJson(const data::FileType& type, Json::Value& out) {
    out["ID"] = type.ID;
    out["name"] = type.name;
    out["extensions"] = type.extensions;
    out["replicationDelta"] = type.replicationDelta;
    out["defaultVersioningPolicy"] = type.defaultVersionPolicyType;
    out["defaultVersioningParams"] = type.defaultVersionPolicyParams;
}

void toJson(const std::list<data::FileType>& types, Json::Value& out) {
    writeRecords(types, out);
}

void toJson(const std::vector<data::FileType>& types, Json::Value& out) {
    writeRecords(types, out);
}

void toJson(const data::FileTypeSelectionRule& rule, Json::Value& out) {
    out["backupPlanGUID"] = rule.backupPlanGUID;
    out["fileTypeID"] = rule.fileTypeID;
    out["versionPolicyType"] = rule.versionPolicyType;
    out["versionPolicyParams"] = rule.versionPolicyParams;
}

void toJson(const std::list<data::FileTypeSelectionRule>& rules, Json::Value& out) {
    writeRecords(rules, out);
}

void toJson(const std::vector<data::FileTypeSelectionRule>& rules, Json::Value& out) {
    writeRecords(rules, out);
}

// All four presence checks come before the first assignment, so a body with a missing key leaves
// the rule unchanged. No separate type check is made here; conversion is left to the read
// functions.
void fromJson(const Json::Value& in, data::FileTypeSelectionRule& rule) {
    requirePresent(in, "backupPlanGUID");
    requirePresent(in, "fileTypeID");
    requirePresent(in, "versionPolicyType");
    requirePresent(in, "versionPolicyParams");
    rule.backupPlanGUID = readText(in, "backupPlanGUID");
    rule.fileTypeID = readInt32(in, "fileTypeID");
    rule.versionPolicyType = readInt32(in, "versionPolicyType");
    rule.versionPolicyParams = readText(in, "versionPolicyParams");
}

void toJson(const data::FileSelectionRule& rule, Json::Value& out) {
    out["id"] = rule.ID;
    out["backupPlanGUID"] = rule.backupPlanGUID;
    out["isExclude"] = rule.isExclude;
    out["rule"] = rule.rule;
}

void toJson(const std::list<data::FileSelectionRule>& rules, Json::Value& out) {
    writeRecords(rules, out);
}

void toJson(const std::vector<data::FileSelectionRule>& rules, Json::Value& out) {
    writeRecords(rules, out);
}

// Checks and assignments alternate, so a refused body can leave the rule partly filled: with "id"
// 7 and no "isExclude", rule.ID is already 7 when the refusal comes. Callers should drop the
// record after a failure.
void fromJson(const Json::Value& in, data::FileSelectionRule& rule) {
    // The type is checked only when the key is there, so a new rule may come without an id while a
    // malformed one is still refused.
    if (hasMember(in, "id")) {
        requireType(in, "id", Json::intValue);
        rule.ID = readInt32(in, "id");
    }
    if (hasMember(in, "backupPlanGUID"))
        rule.backupPlanGUID = readText(in, "backupPlanGUID");
    requirePresent(in, "isExclude");
    requireType(in, "isExclude", Json::booleanValue);
    rule.isExclude = readBool(in, "isExclude");
    requirePresent(in, "rule");
    rule.rule = readText(in, "rule");
}

void toJson(const data::StorageDestination& destination, Json::Value& out) {
    out["backupPlanGUID"] = destination.backupPlanGUID;
    out["storageNodeGUID"] = destination.storageNodeGUID;
}

void toJson(const std::list<data::StorageDestination>& destinations, Json::Value& out) {
    writeRecords(destinations, out);
}

void toJson(const std::vector<data::StorageDestination>& destinations, Json::Value& out) {
    writeRecords(destinations, out);
}

// Both keys are required, since a destination is nothing but this pair of GUIDs.
void fromJson(const Json::Value& in, data::StorageDestination& destination) {
    requirePresent(in, "backupPlanGUID");
    requirePresent(in, "storageNodeGUID");
    destination.backupPlanGUID = readText(in, "backupPlanGUID");
    destination.storageNodeGUID = readText(in, "storageNodeGUID");
}

void toJson(const data::LocalFileInfo& file, Json::Value& out) {
    out["fileInfoGUID"] = file.fileInfoGUID;
    out["backupPlanGUID"] = file.backupPlanGUID;
    out["backupPlanName"] = file.backupPlanName;
    out["sourcePath"] = file.sourcePath;
    out["name"] = file.name;
    out["type"] = static_cast<Json::Int>(file.type);
    out["fileTypeID"] = file.fileTypeID;
    out["fileTypeName"] = file.fileTypeName;
    out["status"] = file.status;
    out["latestSkippedFlag"] = file.latestSkippedFlag;
    out["doNotSkipFlag"] = file.doNotSkipFlag;
    // The explicit Json::Int64 selects one of the numeric constructors of Json::Value; another
    // 64-bit integer type could make the call ambiguous, and a narrower one would cut large
    // numbers.
    out["latestFileVersionNum"] = Json::Int64(file.latestFileVersionNum);
    out["numVersions"] = Json::Int64(file.numVersions);
    out["parentFileInfoGUID"] = file.parentFileInfoGUID;
    out["lastModifiedDate"] = formatJsonDate(file.lastModifiedDate);
}

void toJson(const std::list<data::LocalFileInfo>& files, Json::Value& out) {
    writeRecords(files, out);
}

// The total is taken from the page and not counted from its files, so the two may differ when the
// page holds only part of the result.
void toJson(const LocalFilePage& page, Json::Value& out) {
    out["totalFileCount"] = page.totalFileCount;
    // Indexing a missing key creates it and returns a reference, so the list writer fills the
    // member in place.
    toJson(page.files, out["files"]);
}

void toJson(const data::StoredFileVersion& version, Json::Value& out) {
    out["ID"] = Json::UInt64(version.id);
    out["fileInfoGUID"] = version.fileInfoGUID;
    // Status, state and skipState go out as plain numbers, so renumbering their values changes
    // what clients receive.
    out["status"] = static_cast<Json::Int>(version.status);
    out["state"] = static_cast<Json::Int>(version.state);
    out["origDateStored"] = formatJsonDate(version.origDateStored);
    out["versionDate"] = formatJsonDate(version.versionDate);
    out["versionNumber"] = version.versionNumber;
    // Unsigned 64-bit keeps sizes above 4 GiB whole: 5 GiB is 5368709120, past the 32-bit limit of
    // 4294967295.
    out["size"] = Json::UInt64(version.size);
    out["permissions"] = static_cast<Json::Int64>(version.permissions);
    out["symLinkPath"] = version.symLinkPath;
    out["owner"] = version.owner;
    out["group"] = version.groupName;
    out["replicationCount"] = version.replicationCount;
    out["replicationCountActual"] = version.replicationCountActual;
    out["label"] = version.label;
    out["skipState"] = static_cast<Json::Int>(version.skipState);
}

void toJson(const std::list<data::StoredFileVersion>& versions, Json::Value& out) {
    writeRecords(versions, out);
}

} // namespace zarv::json
