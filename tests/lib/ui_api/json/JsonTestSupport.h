#pragma once

#include "ui_api/json/JsonConversionException.h"
#include "ui_api/json/JsonText.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <functional>
#include <string>

namespace zarv::json::testing {

inline Json::Value parse(const std::string& text) {
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(parseJsonText(text, value, errors)) << errors << text;
    return value;
}

// The compact text of a value: members in key byte order, as every reply writes them.
inline std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// "accepted", or the message of the JsonConversionException the reader threw.
inline std::string outcome(const std::function<void()>& read) {
    try {
        read();
    } catch (const JsonConversionException& e) {
        return e.message();
    }
    return "accepted";
}

} // namespace zarv::json::testing
