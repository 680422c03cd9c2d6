#include "ui_api/json/JsonReading.h"

#include <boost/format.hpp>

namespace zarv::json {

bool hasMember(const Json::Value& in, const char* key) {
    return in.isObject() && in.isMember(key);
}

void requirePresent(const Json::Value& in, const char* key) {
    if (!hasMember(in, key))
        throw JsonConversionException(std::string("missing ") + key);
}

bool passesCheck(const Json::Value& value, Json::ValueType kind) {
    return value.isConvertibleTo(kind);
}

void requireCheck(const Json::Value& in, const char* key, Json::ValueType kind, const std::string& message) {
    if (!passesCheck(in[key], kind))
        throw JsonConversionException(message);
}

void requireType(const Json::Value& in, const char* key, Json::ValueType kind) {
    requireCheck(in, key, kind, std::string("invalid ") + key);
}

void requireMember(const Json::Value& in, const MemberRequirement* table) {
    for (const MemberRequirement* entry = table; entry->key && *entry->key; ++entry) {
        if (!hasMember(in, entry->key))
            throw JsonConversionException((boost::format("missing %1%") % entry->key).str());
        if (!passesCheck(in[entry->key], entry->kind))
            throw JsonConversionException((boost::format("invalid %1%") % entry->key).str());
    }
}

void requireArray(const Json::Value& in, const std::string& message) {
    if (!passesCheck(in, Json::arrayValue))
        throw JsonConversionException(message);
}

} // namespace zarv::json
