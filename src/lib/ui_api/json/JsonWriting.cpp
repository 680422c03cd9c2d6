/*
 * Writes dates as UTC text and reads them back, checking the shape before the lenient parser sees
 * the text. An absent or null date reads as empty text and fails that check.
 */
#include "ui_api/json/JsonWriting.h"

#include "ui_api/json/DateShape.h"
#include "ui_api/json/JsonReading.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>

namespace zarv::json {

namespace {
const char* const kDateFormat = "%Y-%m-%dT%H:%M:%S%z";
}

std::string formatJsonDate(const Poco::DateTime& date) {
    return Poco::DateTimeFormatter::format(date, kDateFormat);
}

Poco::DateTime readDate(const Json::Value& in, const char* key, const std::string& message) {
    const std::string text = readText(in, key);
    if (!hasDateTimeShape(text, DateFraction::allowed, DateZone::optional))
        throw JsonConversionException(message);
    Poco::DateTime date;
    int zoneDifferential = 0;
    try {
        // The parser keeps the clock time as written and only reports the zone.
        Poco::DateTimeParser::parse(kDateFormat, text, date, zoneDifferential);
    } catch (const Poco::Exception&) {
        // Out-of-range parts such as month 13 still match the shape; the parser's refusal is
        // turned into the caller's message.
        throw JsonConversionException(message);
    }
    // The zone is dropped, so 17:45:03+02:00 yields 17:45:03.
    return date;
}

} // namespace zarv::json
