/*
 * Turns members of parsed JSON into C++ values in two steps. The require functions throw for an
 * absent key or a value that fails the check of its kind; the read functions then switch on the
 * value's actual type and refuse what the target cannot hold. The second step is stricter than the
 * first: the number 5 passes a text check, yet readText refuses it. Failures surface as
 * JsonConversionException, and no state is kept between calls.
 */
#include "ui_api/json/JsonReading.h"

#include <boost/format.hpp>

#include <cmath>
#include <limits>

namespace zarv::json {

namespace {

[[noreturn]] void refuse(const char* key) {
    throw JsonConversionException(std::string("invalid ") + key);
}

// Asking a value that is neither object nor null for a key makes the JSON library raise its own
// error, so membership is tested first. The shared static null keeps the returned reference valid
// for an absent key.
const Json::Value& memberValue(const Json::Value& in, const char* key) {
    static const Json::Value absent;
    return hasMember(in, key) ? in[key] : absent;
}

// The value as a whole number in [low, high], reals truncated toward zero.
template <class Integer>
Integer readInteger(const Json::Value& in, const char* key) {
    constexpr Integer low = std::numeric_limits<Integer>::min();
    constexpr Integer high = std::numeric_limits<Integer>::max();
    const Json::Value& value = memberValue(in, key);
    switch (value.type()) {
    case Json::nullValue:
        return 0;
    case Json::booleanValue:
        return value.asBool() ? 1 : 0;
    case Json::intValue: {
        const Json::Int64 number = value.asInt64();
        // The comparison runs in 64 bits before the narrowing cast, so 2147483648 is refused for a
        // 32-bit field instead of wrapping to a negative number.
        if (number < low || number > high)
            refuse(key);
        return static_cast<Integer>(number);
    }
    case Json::uintValue: {
        const Json::UInt64 number = value.asUInt64();
        // The limit is cast to unsigned so both sides have the same signedness; only the upper
        // bound matters here.
        if (number > static_cast<Json::UInt64>(high))
            refuse(key);
        return static_cast<Integer>(number);
    }
    case Json::realValue: {
        // low and high + 1 (= -low) are exact as doubles.
        const double number = std::trunc(value.asDouble());
        // Truncation has already happened, so for 32 bits 2147483647.9 passes as 2147483647 while
        // 2147483648.0 is refused. NaN compares false with both bounds and needs its own test,
        // because casting it to an integer is undefined.
        if (std::isnan(number) || number < static_cast<double>(low) || number >= -static_cast<double>(low))
            refuse(key);
        return static_cast<Integer>(number);
    }
    default:
        refuse(key);
    }
}

} // namespace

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

// The value must be an object or null. An absent key looks like null here and passes the kinds
// that accept null, so requirePresent has to run first where the key is mandatory.
void requireCheck(const Json::Value& in, const char* key, Json::ValueType kind, const std::string& message) {
    if (!passesCheck(in[key], kind))
        throw JsonConversionException(message);
}

void requireType(const Json::Value& in, const char* key, Json::ValueType kind) {
    requireCheck(in, key, kind, std::string("invalid ") + key);
}

void requireMember(const Json::Value& in, const MemberRequirement* table) {
    // Presence and kind are checked entry by entry, so the first failing entry in table order
    // decides the message.
    for (const MemberRequirement* entry = table; entry->key && *entry->key; ++entry) {
        if (!hasMember(in, entry->key))
            throw JsonConversionException((boost::format("missing %1%") % entry->key).str());
        if (!passesCheck(in[entry->key], entry->kind))
            throw JsonConversionException((boost::format("invalid %1%") % entry->key).str());
    }
}

std::string readText(const Json::Value& in, const char* key) {
    return textOf(memberValue(in, key), key);
}

std::string textOf(const Json::Value& value, const char* key) {
    switch (value.type()) {
    case Json::nullValue:
        return {};
    case Json::booleanValue:
        return value.asBool() ? "true" : "false";
    case Json::stringValue:
        return value.asString();
    default:
        refuse(key);
    }
}

std::int32_t readInt32(const Json::Value& in, const char* key) {
    return readInteger<std::int32_t>(in, key);
}

std::int64_t readInt64(const Json::Value& in, const char* key) {
    return readInteger<std::int64_t>(in, key);
}

bool readBool(const Json::Value& in, const char* key) {
    const Json::Value& value = memberValue(in, key);
    switch (value.type()) {
    case Json::nullValue:
        return false;
    case Json::booleanValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
        return value.asBool();
    default:
        refuse(key);
    }
}

double readReal(const Json::Value& in, const char* key) {
    const Json::Value& value = memberValue(in, key);
    switch (value.type()) {
    case Json::nullValue:
        return 0;
    case Json::booleanValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
        return value.asDouble();
    default:
        refuse(key);
    }
}

// Goes through the integer reader, so 0.5 truncates to 0 and gives false, whereas readBool gives
// true for it.
bool readFlag(const Json::Value& in, const char* key) {
    return readInt32(in, key) != 0;
}

void requireArray(const Json::Value& in, const std::string& message) {
    if (!passesCheck(in, Json::arrayValue))
        throw JsonConversionException(message);
}

} // namespace zarv::json
