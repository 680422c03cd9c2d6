#pragma once

#include "ui_api/json/JsonConversionException.h"

#include <json/value.h>

#include <cstdint>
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

// Readers of one member after its checks passed, as the field kind reads it:
// null as the empty value, booleans as 1 and 0 (text: "true" and "false"),
// reals truncated toward zero. A value the field cannot hold (a string where a
// number is expected, a number as text, a number outside the field's range, an
// array or an object) is refused with "invalid <key>", never with the JSON
// library's own error. An absent key reads as null.
std::string readText(const Json::Value& in, const char* key);
std::int32_t readInt32(const Json::Value& in, const char* key);
std::int64_t readInt64(const Json::Value& in, const char* key);
bool readBool(const Json::Value& in, const char* key);
double readReal(const Json::Value& in, const char* key);
// readText of a value that is no object member (a list element): refused with
// "invalid <name>".
std::string textOf(const Json::Value& value, const char* name);
// A flag kept as a 32-bit integer: true unless 0.
bool readFlag(const Json::Value& in, const char* key);
// A UUID-valued id read from its text; a text that is not a UUID gives the null id.
template <class Id>
Id readId(const Json::Value& in, const char* key) {
    return Id(readText(in, key));
}

// Reads a list: the array check, then each element in index order through
// readElement(element, record) into a freshly constructed record appended to
// the container. The container is not emptied first; the first element that
// fails ends the reading with its exception.
template <class Container, class ReadElement>
void readList(const Json::Value& in, Container& out, ReadElement readElement,
              const std::string& notArrayMessage = "invalid type, should be an array") {
    requireArray(in, notArrayMessage);
    if (in.isNull())
        return;
    for (Json::ArrayIndex i = 0; i < in.size(); ++i) {
        typename Container::value_type record;
        readElement(in[i], record);
        out.push_back(record);
    }
}

} // namespace zarv::json
