#pragma once

#include "ui_api/json/JsonConversionException.h"

#include <Poco/DateTime.h>
#include <json/value.h>

#include <string>

namespace zarv::json {

// The shape every writer follows: toJson(record, out) assigns the keys of its
// document as members of out (a null out becomes an object; members under
// other keys stay). A list writer builds an array of one object per element,
// in container order, and assigns it to out, replacing what out held.
template <class Container, class WriteElement>
void writeList(const Container& records, Json::Value& out, WriteElement writeElement) {
    Json::Value array(Json::arrayValue);
    for (const auto& record : records) {
        Json::Value element;
        writeElement(record, element);
        array.append(std::move(element));
    }
    out = std::move(array);
}

// Dates travel as "%Y-%m-%dT%H:%M:%S%z" in UTC, e.g. 2012-11-20T17:45:03Z.
std::string formatJsonDate(const Poco::DateTime& date);
// Reads in[key] as text in that format (a fraction of a second and the zone
// optional). The zone designator is read and not
// applied: the clock time is taken as UTC. A text the parser refuses throws
// JsonConversionException(message).
Poco::DateTime readDate(const Json::Value& in, const char* key, const std::string& message);

} // namespace zarv::json
