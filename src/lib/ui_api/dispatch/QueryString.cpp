/*
 * Turns a request's query into a multimap of keys and values, and decides whether such a map is an
 * acceptable file query. Parsing takes whatever it finds; validation then checks each entry alone
 * before it looks at duplicates and combinations. A query is refused in two ways: a false return
 * for an unknown key or a value out of range, and boost::bad_lexical_cast for text that is not a
 * 32-bit integer, so callers have to handle both.
 */
#include "ui_api/dispatch/QueryString.h"

#include "ui_api/dispatch/NumberText.h"
#include "ui_api/json/DateShape.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>

#include <cstdint>
#include <set>

namespace zarv {

namespace {

const std::set<std::string> kTextKeys{
    "planContains", "planMatches", "planBeginsWith", "planEndsWith", "pathContains", "pathMatches",
    "pathBeginsWith", "pathEndsWith", "nameContains", "nameMatches", "nameBeginsWith", "nameEndsWith"};
const std::set<std::string> kDateKeys{"mdateEquals", "mdateBefore", "mdateAfter"};
const std::set<std::string> kOrderByValues{"name", "path", "plan", "fileType", "mdate", "numVersions"};

// Keeps empty pieces and returns at least one: "a&&b" gives "a", "", "b", and an empty text gives
// one empty piece. The parser relies on this when it reads parts[0] unchecked.
std::vector<std::string> splitAll(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::string::size_type from = 0;
    for (;;) {
        const auto at = text.find(separator, from);
        pieces.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            return pieces;
        from = at + 1;
    }
}

// The text must have the expected shape with a time zone and also parse. The parsed date and zone
// are discarded, since only success counts.
bool isDate(const std::string& value) {
    if (!json::hasDateTimeShape(value, json::DateFraction::allowed, json::DateZone::required))
        return false;
    Poco::DateTime dateTime;
    int timeZone = 0;
    return Poco::DateTimeParser::tryParse(Poco::DateTimeFormat::ISO8601_FORMAT, value, dateTime, timeZone);
}

// "planMatches" excludes the other plan keys, and so on; "mdateEquals" excludes the other two dates.
bool hasExcludedCombination(const QueryMap& query) {
    for (const char* subject : {"plan", "path", "name"}) {
        const std::string prefix(subject);
        // Each subject is tested by itself: "planMatches" with "planContains" is excluded,
        // "planMatches" with "nameContains" is not.
        if (query.count(prefix + "Matches") &&
            (query.count(prefix + "Contains") || query.count(prefix + "BeginsWith") || query.count(prefix + "EndsWith")))
            return true;
    }
    return query.count("mdateEquals") && (query.count("mdateBefore") || query.count("mdateAfter"));
}

} // namespace

void parseQueryString(const Poco::URI& uri, QueryMap& query) {
    // Cleared before the early return, so a reused map never keeps entries of an earlier query.
    query.clear();
    const std::string text = uri.getQuery();
    if (text.empty())
        return;
    for (const std::string& piece : splitAll(text, '&')) {
        const std::vector<std::string> parts = splitAll(piece, '=');
        // "a=b=c" stores "b" under "a", and "a" alone stores an empty value. The multimap keeps
        // repeated keys, which lets validateFileQuery see and refuse them.
        query.emplace(parts[0], parts.size() > 1 ? parts[1] : std::string());
    }
}

bool isValidFileQueryParameter(const std::string& key, const std::string& value) {
    // Tested before the casts, so an empty "numVersions" returns false instead of throwing.
    if (key.empty() || value.empty())
        return false;
    if (kTextKeys.count(key))
        return true;
    if (kDateKeys.count(key))
        return isDate(value);
    if (key == "fileType") {
        // The cast is the whole check: it throws on malformed text, and any value in range passes,
        // negative ones included.
        castNumber<std::int32_t>(value);
        return true;
    }
    if (key == "numberOfRecords")
        return castNumber<std::int32_t>(value) >= 1;
    if (key == "numVersions" || key == "recordOffset")
        return castNumber<std::int32_t>(value) >= 0;
    if (key == "orderBy")
        return kOrderByValues.count(value) > 0;
    if (key == "sortOrder")
        return value == "ascending" || value == "descending";
    return false;
}

bool validateFileQuery(const QueryMap& query) {
    for (auto entry = query.begin(); entry != query.end(); ++entry) {
        if (!isValidFileQueryParameter(entry->first, entry->second))
            return false;
        // A multimap keeps equal keys next to each other, so comparing neighbours finds every
        // duplicate.
        const auto next = std::next(entry);
        if (next != query.end() && next->first == entry->first)
            return false;
    }
    return !hasExcludedCombination(query);
}

} // namespace zarv
