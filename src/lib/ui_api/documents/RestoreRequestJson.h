#pragma once

#include "ui_api/json/RestoreRequest.h"

#include <json/value.h>

#include <list>
#include <string>
#include <vector>

namespace zarv::json {

// {"destinationDirectory", "overwriteFiles", "fileList", "skipFiles" (optional)}.
// "fileList" must be an array ("fileList not in array format"; null is no
// items); the skip list is replaced by "skipFiles", empty when it is absent.
void fromJson(const Json::Value& in, RestoreRequest& request);
// Items {"fileInfoGUID", "versionNum", "newFileName" (optional)}, appended.
void fromJson(const Json::Value& in, std::list<RestoreFileItem>& items);
// An array of texts, appended.
void fromJson(const Json::Value& in, std::vector<std::string>& texts);

// {"destinationDirectory", "overwriteFiles", "fileInfoGUID", "latestVersionOnDate"};
// the date's zone is read and not applied ("error parsing latestVersionOnDate").
void fromJson(const Json::Value& in, PointInTimeRestoreRequest& request);

} // namespace zarv::json
