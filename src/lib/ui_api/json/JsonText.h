#pragma once

#include <json/value.h>

#include <string>

namespace zarv::json {

// Parses one JSON document; on failure errors holds the reader's formatted
// error list and value is left unspecified.
bool parseJsonText(const std::string& text, Json::Value& value, std::string& errors);

// The styled text form: indented, one member a line, a line break at the end.
std::string toStyledText(const Json::Value& value);

} // namespace zarv::json
