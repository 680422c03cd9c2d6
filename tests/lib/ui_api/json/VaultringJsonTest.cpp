/*
 * Feeds literal JSON text to the reader of VaultringNameAndID lists and to requireMember, then
 * compares the fields read or the message of the JsonConversionException thrown. One helper turns
 * text into a Json::Value, and another turns the outcome of a conversion into a string, so
 * accepted and refused documents are compared alike.
 */
#include "ui_api/json/VaultringJson.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <list>
#include <string>

namespace {

using zarv::VaultringNameAndID;
using zarv::json::JsonConversionException;

// Text that does not parse is recorded as a failure together with the reader's errors, but the
// test goes on with whatever value holds then.
Json::Value parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
    return value;
}

// The list is local and dropped, so only the outcome counts. An exception of another type is not
// caught here and fails the calling test.
std::string refusalOf(const std::string& text) {
    std::list<VaultringNameAndID> pools;
    try {
        zarv::json::fromJson(parse(text), pools);
    } catch (const JsonConversionException& e) {
        return e.message();
    }
    return "accepted";
}

const char* const kPoolA = "11111111-2222-3333-4444-555555555555";

TEST(VaultringJson, ReadsPoolsInArrayOrderAndAppends) {
    // One default element is there beforehand: a size of 3 after reading two pools shows that the
    // reader appends and does not clear.
    std::list<VaultringNameAndID> pools(1);
    zarv::json::fromJson(parse(std::string("[{\"ID\":\"") + kPoolA +
                               "\",\"name\":\"Home\",\"joined\":true,\"enabled\":false},"
                               "{\"ID\":\"not a uuid\",\"name\":\"Office\",\"joined\":null,\"enabled\":1}]"),
                         pools);
    ASSERT_EQ(3u, pools.size());
    auto it = std::next(pools.begin());
    EXPECT_EQ(kPoolA, it->ID.toString());
    EXPECT_EQ("Home", it->getName());
    EXPECT_TRUE(it->joined);
    EXPECT_FALSE(it->enabled);
    ++it;
    // Text that is no UUID is not refused but gives a null ID. Likewise a null "joined" reads as
    // false and the number 1 in "enabled" as true.
    EXPECT_TRUE(it->ID.isNull());
    EXPECT_EQ("Office", it->name);
    EXPECT_FALSE(it->joined);
    EXPECT_TRUE(it->enabled);
}

TEST(VaultringJson, NullListIsNoPools) {
    std::list<VaultringNameAndID> pools;
    // A default Json::Value is JSON null, which is accepted like the empty array, while the empty
    // object is refused in the next test.
    zarv::json::fromJson(Json::Value(), pools);
    EXPECT_TRUE(pools.empty());
    zarv::json::fromJson(parse("[]"), pools);
    EXPECT_TRUE(pools.empty());
}

TEST(VaultringJson, RefusalsNameTheFirstFailingCheck) {
    const struct {
        const char* document;
        const char* message;
    } cases[] = {
        {"{}", "invalid type, should be an array"},
        {"\"pools\"", "invalid type, should be an array"},
        {"[{\"ID\":\"x\",\"joined\":true,\"enabled\":true}]", "missing name"},
        {"[{\"joined\":true,\"enabled\":true}]", "missing name"},
        {"[{\"name\":\"n\",\"joined\":true,\"enabled\":true}]", "missing ID"},
        {"[{\"name\":\"n\",\"ID\":\"x\",\"enabled\":true}]", "missing joined"},
        {"[{\"name\":\"n\",\"ID\":\"x\",\"joined\":true}]", "missing enabled"},
        {"[{\"name\":[],\"ID\":\"x\",\"joined\":true,\"enabled\":true}]", "invalid name"},
        {"[{\"name\":\"n\",\"ID\":[\"x\"],\"joined\":true,\"enabled\":true}]", "invalid ID"},
        {"[{\"name\":\"n\",\"ID\":{},\"joined\":true,\"enabled\":true}]", "invalid ID"},
        {"[{\"name\":\"n\",\"ID\":\"x\",\"joined\":\"yes\",\"enabled\":true}]", "invalid joined value"},
        {"[{\"name\":\"n\",\"ID\":\"x\",\"joined\":true,\"enabled\":\"no\"}]", "invalid enabled value"},
        // An element that is not an object lacks every key.
        {"[42]", "missing name"},
        {"[null]", "missing name"},
        {"[[]]", "missing name"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.message, refusalOf(c.document)) << c.document;
}

TEST(JsonReading, RequireMemberRunsTheTableInOrder) {
    const zarv::json::MemberRequirement table[] = {
        {"count", Json::intValue}, {"label", Json::stringValue}, {"", Json::nullValue}};
    auto refusal = [&](const std::string& text) -> std::string {
        try {
            zarv::json::requireMember(parse(text), table);
        } catch (const JsonConversionException& e) {
            return e.message();
        }
        return "accepted";
    };
    EXPECT_EQ("missing count", refusal("{\"label\":\"a\"}"));
    EXPECT_EQ("invalid count", refusal("{\"count\":\"3\",\"label\":\"a\"}"));
    // 4294967296 is 2^32, a number but too large for an int, so it is refused just like the string
    // "3".
    EXPECT_EQ("invalid count", refusal("{\"count\":4294967296,\"label\":\"a\"}"));
    // 10.9 passes as an int because the check asks for convertibility, not for the exact type; the
    // refusal therefore comes from the next entry.
    EXPECT_EQ("missing label", refusal("{\"count\":10.9}"));
    // Null converts to an int, so "count" passes here too and the object in "label" is what gets
    // refused.
    EXPECT_EQ("invalid label", refusal("{\"count\":null,\"label\":{}}"));
    EXPECT_EQ("accepted", refusal("{\"count\":true,\"label\":5}"));
}

} // namespace
