/*
 * Reads the two kinds of restore request from JSON: a list of chosen file versions, or one file as
 * of a date. Both start with the same destination and overwrite checks. The list readers append to
 * what they are given, so the request reader uses a fresh vector where it must replace.
 */
#include "ui_api/documents/RestoreRequestJson.h"

#include "ui_api/json/JsonReading.h"
#include "ui_api/json/JsonWriting.h"

namespace zarv::json {

namespace {

void readItem(const Json::Value& in, RestoreFileItem& item) {
    requirePresent(in, "fileInfoGUID");
    requirePresent(in, "versionNum");
    requireType(in, "versionNum", Json::intValue);
    item.fileInfoGUID = readText(in, "fileInfoGUID");
    item.versionNum = readInt32(in, "versionNum");
    item.newFileName = readText(in, "newFileName"); // absent reads as empty
}

void requireDestinationAndOverwrite(const Json::Value& in) {
    requirePresent(in, "destinationDirectory");
    requirePresent(in, "overwriteFiles");
    requireType(in, "overwriteFiles", Json::booleanValue);
}

} // namespace

void fromJson(const Json::Value& in, std::list<RestoreFileItem>& items) {
    readList(in, items, readItem, "fileList not in array format");
}

// The isArray test in the loop keeps in[i] away from values that are not arrays, as jsoncpp
// permits an integer index only on an array or null.
void fromJson(const Json::Value& in, std::vector<std::string>& texts) {
    requireArray(in);
    for (Json::ArrayIndex i = 0; in.isArray() && i < in.size(); ++i)
        texts.push_back(textOf(in[i], "skipFiles"));
}

void fromJson(const Json::Value& in, RestoreRequest& request) {
    requireDestinationAndOverwrite(in);
    requirePresent(in, "fileList");
    fromJson(in["fileList"], request.fileList);
    request.destinationDirectory = readText(in, "destinationDirectory");
    request.overwriteFiles = readBool(in, "overwriteFiles");
    // Filled apart and moved in, so an absent "skipFiles" clears an earlier skip list.
    std::vector<std::string> skipFiles;
    if (hasMember(in, "skipFiles"))
        fromJson(in["skipFiles"], skipFiles);
    request.skipFiles = std::move(skipFiles);
}

void fromJson(const Json::Value& in, PointInTimeRestoreRequest& request) {
    requireDestinationAndOverwrite(in);
    requirePresent(in, "fileInfoGUID");
    requirePresent(in, "latestVersionOnDate");
    // Parsed before the first assignment, so an unreadable date leaves the request untouched.
    const Poco::DateTime date = readDate(in, "latestVersionOnDate", "error parsing latestVersionOnDate");
    request.destinationDirectory = readText(in, "destinationDirectory");
    request.overwriteFiles = readBool(in, "overwriteFiles");
    request.fileInfoGUID = readText(in, "fileInfoGUID");
    request.latestVersionOnDate = date;
}

} // namespace zarv::json
