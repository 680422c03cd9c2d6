#pragma once

#include "datastore/FileSelectionRuleStore.h"
#include "datastore/FileTypeSelectionRuleStore.h"
#include "datastore/FileTypeStore.h"
#include "datastore/LocalFileQueryStore.h"
#include "datastore/StorageDestinationStore.h"
#include "datastore/StoredFileVersionStore.h"

#include <json/value.h>

#include <list>
#include <vector>

namespace zarv::json {

// {"ID", "name", "extensions", "replicationDelta", "defaultVersioningPolicy",
// "defaultVersioningParams"}.
void toJson(const data::FileType& type, Json::Value& out);
void toJson(const std::list<data::FileType>& types, Json::Value& out);
void toJson(const std::vector<data::FileType>& types, Json::Value& out);

// {"backupPlanGUID", "fileTypeID", "versionPolicyType", "versionPolicyParams"},
// all four required.
void toJson(const data::FileTypeSelectionRule& rule, Json::Value& out);
void toJson(const std::list<data::FileTypeSelectionRule>& rules, Json::Value& out);
void toJson(const std::vector<data::FileTypeSelectionRule>& rules, Json::Value& out);
void fromJson(const Json::Value& in, data::FileTypeSelectionRule& rule);

// {"id", "backupPlanGUID", "isExclude", "rule"}; "id" and "backupPlanGUID" are
// optional on reading (absent keys keep the caller's values).
void toJson(const data::FileSelectionRule& rule, Json::Value& out);
void toJson(const std::list<data::FileSelectionRule>& rules, Json::Value& out);
void toJson(const std::vector<data::FileSelectionRule>& rules, Json::Value& out);
void fromJson(const Json::Value& in, data::FileSelectionRule& rule);

// {"backupPlanGUID", "storageNodeGUID"}.
void toJson(const data::StorageDestination& destination, Json::Value& out);
void toJson(const std::list<data::StorageDestination>& destinations, Json::Value& out);
void toJson(const std::vector<data::StorageDestination>& destinations, Json::Value& out);
void fromJson(const Json::Value& in, data::StorageDestination& destination);

// A file browser entry: its fifteen keys from "fileInfoGUID" to "lastModifiedDate".
void toJson(const data::LocalFileInfo& file, Json::Value& out);
void toJson(const std::list<data::LocalFileInfo>& files, Json::Value& out);
// {"totalFileCount", "files"}.
void toJson(const LocalFilePage& page, Json::Value& out);

// One stored version (sixteen keys; the encryption key id is not written).
void toJson(const data::StoredFileVersion& version, Json::Value& out);
void toJson(const std::list<data::StoredFileVersion>& versions, Json::Value& out);

} // namespace zarv::json
