/*
 * Turns the JSON text of the file-type definitions into rows for two tables.
 * parseFileTypeDefinitions parses the text and hands the array's elements one by one to readEntry,
 * which checks an entry completely before adding to the result. A type goes into one list and its
 * joined extensions, if it has some, into a second list under the same name, so that the caller
 * can store the types first and look them up by name afterwards.
 */
#include "datastore/FileTypeDefinitions.h"

#include "ui_api/json/JsonText.h"
#include "utils/Logging.h"

#include <json/value.h>

#include <optional>

namespace zarv::data {

namespace {

// The range counts too: 3000000000 is integral but does not fit, so isInt() refuses it.
bool isInt32(const Json::Value& value)
{
    // Integral JSON numbers only: 1.5 and 2.0 are both refused.
    return (value.type() == Json::intValue || value.type() == Json::uintValue) && value.isInt();
}

// The "extensions" of an entry joined with ";"; nullopt when the member is
// neither absent (null) nor an array of strings.
std::optional<std::string> joinedExtensions(const Json::Value& extensions)
{
    std::string joined;
    if (extensions.isNull())
        return joined;
    if (!extensions.isArray())
        return std::nullopt;
    for (const Json::Value& extension : extensions) {
        if (!extension.isString())
            return std::nullopt;
        joined += extension.asString() + ";";
    }
    // Each extension was added with a ";" after it: ["mov", "wmv"] gives "mov;wmv;", cut here to
    // "mov;wmv". An empty array leaves nothing to cut, and pop_back() on an empty string is
    // undefined.
    if (!joined.empty())
        joined.pop_back();
    return joined;
}

// One element of the array: accepted into `out`, or logged and skipped.
void readEntry(const Json::Value& element, FileTypeDefinitions& out)
{
    if (!element.isObject() || element.empty()) {
        logTrace("File Type table configuration missing type name");
        return;
    }
    // Member names come sorted by their bytes: the first one is the type.
    const std::string name = element.getMemberNames().front();
    const Json::Value& definition = element[name];
    const char* const typeName = name.c_str();
    // Must come before the member lookups below, which jsoncpp allows on objects and null only. A
    // missing member reads as null and so fails its type check.
    if (!definition.isObject()) {
        logTracef("File Type table configuration syntax error for %s", typeName);
        return;
    }
    const Json::Value& policyType = definition["versioningPolicyType"];
    if (!policyType.isString()) {
        logTracef("File Type table configuration syntax error for %s: versioningPolicyTypeValue is not a string",
                  typeName);
        return;
    }
    const Json::Value& policyParams = definition["policyParams"];
    if (!policyParams.isString()) {
        logTracef("File Type table configuration syntax error for %s: policyParamsValue is not a string", typeName);
        return;
    }
    const Json::Value& repDelta = definition["repDelta"];
    if (!isInt32(repDelta)) {
        logTracef("File Type table configuration syntax error for %s: repDeltaValue is not an integer", typeName);
        return;
    }
    const std::optional<std::string> extensions = joinedExtensions(definition["extensions"]);
    if (!extensions) {
        logTracef("File Type table configuration syntax error for %s", typeName);
        return;
    }
    // Added only after the extensions proved well formed, so a bad list drops the whole type. An
    // unknown policy name does not: it is stored as 0.
    out.types.emplace_back(name, "", versionPolicyTypeFromName(policyType.asString()), policyParams.asString(),
                           repDelta.asInt());
    if (extensions->empty()) {
        logTracef("No extensions found for file type %s", typeName);
        return;
    }
    logTracef("%s : %s", typeName, extensions->c_str());
    out.extensionLists.emplace_back(name, *extensions);
}

} // namespace

Poco::Int32 versionPolicyTypeFromName(const std::string& name)
{
    static const char* const kNames[] = {"NO_VERSIONING", "KEEP_VERSIONS", "EVERY_VERSION", "SMART_VERSION"};
    for (Poco::Int32 type = 1; type <= 4; ++type) {
        if (name == kNames[type - 1])
            return type;
    }
    return 0;
}

bool parseFileTypeDefinitions(const std::string& text, FileTypeDefinitions& out, std::string& errors)
{
    Json::Value document;
    if (!json::parseJsonText(text, document, errors))
        return false;
    if (!document.isArray())
        return true;
    for (const Json::Value& element : document)
        readEntry(element, out);
    return true;
}

} // namespace zarv::data
