/*
 * Converts between text and JSON values; parsing uses the library's default reader settings, which
 * accept comments and ignore text after the first value.
 */
#include "ui_api/json/JsonText.h"

#include <json/reader.h>

#include <memory>

namespace zarv::json {

bool parseJsonText(const std::string& text, Json::Value& value, std::string& errors) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

std::string toStyledText(const Json::Value& value) {
    return value.toStyledString();
}

} // namespace zarv::json
