// Parsing and checking the file routes' query strings.
#include "ui_api/dispatch/QueryString.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

namespace zarv {
namespace {

// The map starts with a leftover entry, so the emptiness and size checks below pass only if
// parseQueryString drops what the map held before.
QueryMap parsed(const std::string& query) {
    QueryMap map{{"stale", "entry"}};
    parseQueryString(Poco::URI("/vrapi/localfiles" + query), map);
    return map;
}

TEST(QueryString, ParsesIntoAnOrderedMultimap) {
    EXPECT_TRUE(parsed("").empty());
    const QueryMap split = parsed("?a=b=c&x=1&x=2");
    ASSERT_EQ(split.size(), 3u);
    // The value ends at the second "=": "a=b=c" gives "b", and "=c" is lost.
    EXPECT_EQ(split.find("a")->second, "b");
    // Equal names keep their order of arrival, so x=1 comes before x=2.
    const auto [first, last] = split.equal_range("x");
    EXPECT_EQ(first->second, "1");
    EXPECT_EQ(std::next(first)->second, "2");
    // Decoded as a whole: an encoded "&" splits.
    const QueryMap decoded = parsed("?nameContains=a%26pathContains=b");
    EXPECT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded.find("pathContains")->second, "b");
    const QueryMap trailing = parsed("?nameContains=a&");
    // The trailing "&" leaves an entry with an empty name, and the table below expects the same
    // query to be invalid.
    EXPECT_EQ(trailing.count(""), 1u);
}

TEST(QueryString, FileQueryValidity) {
    // Names are case-sensitive, values may not be empty, and a name may not repeat. An exact match
    // excludes the partial matches of its field, while partial ones combine: nameContains goes
    // with nameEndsWith, but not with nameMatches.
    const std::vector<std::pair<std::string, bool>> cases{
        {"", true},
        {"?numberOfRecords=0", false},
        {"?numberOfRecords=1", true},
        {"?recordOffset=0&numVersions=0", true},
        {"?recordOffset=-1", false},
        {"?fileType=-3", true},
        {"?orderBy=size", false},
        {"?orderBy=mdate&sortOrder=descending", true},
        {"?sortOrder=up", false},
        {"?nameMatches=a&nameContains=b", false},
        {"?nameContains=a&nameEndsWith=b", true},
        {"?planMatches=a&planBeginsWith=b", false},
        {"?mdateEquals=2012-06-01T00:00:00Z&mdateAfter=2012-06-01T00:00:00Z", false},
        {"?mdateBefore=2012-06-01T00:00:00Z&mdateAfter=2011-06-01T00:00:00Z", true},
        {"?pathContains=a&pathContains=b", false},
        {"?nameContains=a&", false},
        {"?nameContains=", false},
        {"?nameContains", false},
        {"?mdateAfter=2012-06-01T00:00:00Z", true},
        {"?mdateAfter=yesterday", false},
        {"?mdateAfter=2012-06-01T00:00:00+02:00", true},
        {"?mdateAfter=x2012-06-01T00:00:00Z", false},
        {"?mdateAfter=2012-13-01T00:00:00Z", false},
        {"?NameContains=a", false},
    };
    for (const auto& [query, valid] : cases)
        EXPECT_EQ(validateFileQuery(parsed(query)), valid) << query;
}

TEST(QueryString, AMalformedNumberIsABadCastNotAnInvalidQuery) {
    // These fail in the conversion, before a range check could return false; 99999999999 overflows
    // the number type.
    for (const char* query : {"?numberOfRecords=ten", "?fileType=1.5", "?recordOffset=99999999999"})
        EXPECT_THROW(validateFileQuery(parsed(query)), boost::bad_lexical_cast) << query;
}

} // namespace
} // namespace zarv
