#pragma once

#include "ui_api/json/JsonConversionException.h"

#include <json/value.h>

#include <string>

namespace zarv::json {

// The checks every reader runs, in the order its document lists them. A check
// that fails throws JsonConversionException with the given text.

// The key must be a member (a member holding null counts as present). A value
// that is neither an object nor null lacks every key.
bool hasMember(const Json::Value& in, const char* key);
// "missing <key>" unless the key is present.
void requirePresent(const Json::Value& in, const char* key);

// Whether a value passes the check of a field kind (the JSON library's
// convertibility test): text accepts null, booleans, numbers and strings;
// integer, boolean and real accept null, booleans and numbers; array accepts
// null and arrays.
bool passesCheck(const Json::Value& value, Json::ValueType kind);
// Throws message unless in[key] passes the check of kind.
void requireCheck(const Json::Value& in, const char* key, Json::ValueType kind, const std::string& message);
// requireCheck with the message "invalid <key>".
void requireType(const Json::Value& in, const char* key, Json::ValueType kind);

// One entry of a table for requireMember; the table ends with an entry whose
// key is empty (or null).
struct MemberRequirement {
    const char* key;
    Json::ValueType kind;
};
// For each entry in order: "missing %1%" when absent, "invalid %1%" when the
// value fails the check of its kind.
void requireMember(const Json::Value& in, const MemberRequirement* table);

// The array check of a list reader: null (no elements) or an array.
void requireArray(const Json::Value& in, const std::string& message = "invalid type, should be an array");

// Reads a list: the array check, then each element in index order through
// readElement(element, record) into a freshly constructed record appended to
// the container. The container is not emptied first; the first element that
// fails ends the reading with its exception.
template <class Container, class ReadElement>
void readList(const Json::Value& in, Container& out, ReadElement readElement) {
    requireArray(in);
    if (in.isNull())
        return;
    for (Json::ArrayIndex i = 0; i < in.size(); ++i) {
        typename Container::value_type record;
        readElement(in[i], record);
        out.push_back(record);
    }
}

} // namespace zarv::json
