/*
 * Pins the JSON form of a plan's schedule, in which a list of entries is folded into one object:
 * the plan id and type appear once and the values are joined by commas in a single string. The
 * reader splits that string back into one entry per value. Both directions meet in the placeholder
 * entry of type 0 and value -1, which is written with empty values and read back as no entries.
 */
#include "ui_api/documents/ScheduleJson.h"

#include "../json/JsonTestSupport.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

namespace {

using namespace zarv::json::testing;
using zarv::data::ScheduleEntry;

// The plan id is fixed because the written object has room for just one id, whatever the number of
// entries.
ScheduleEntry entry(Poco::Int32 type, Poco::Int32 value) {
    ScheduleEntry e;
    e.backupPlanGUID = "plan-1";
    e.type = type;
    e.value = value;
    return e;
}

// The values read, as "type:value" pieces, or "bad cast" / the refusal.
std::string readValues(const std::string& text) {
    std::vector<ScheduleEntry> entries;
    // Two kinds of failure can leave the reader: a piece of "values" that is no number escapes as
    // boost's own exception, while a missing or mistyped member arrives as a
    // JsonConversionException. Callers of fromJson have to expect both.
    try {
        zarv::json::fromJson(parse(text), entries);
    } catch (const boost::bad_lexical_cast&) {
        return "bad cast";
    } catch (const zarv::json::JsonConversionException& e) {
        return e.message();
    }
    std::string result;
    for (const ScheduleEntry& e : entries)
        result += (result.empty() ? "" : " ") + e.backupPlanGUID + ":" + std::to_string(e.type) + ":" +
                  std::to_string(e.value);
    // A successful read without entries gets its own word, so that an expected "none" in the table
    // is easy to tell from a refusal.
    return result.empty() ? "none" : result;
}

TEST(ScheduleJson, Writer) {
    Json::Value written;
    zarv::json::toJson(std::vector<ScheduleEntry>{entry(1, 60), entry(1, 120)}, written);
    EXPECT_EQ(R"({"backupPlanGUID":"plan-1","type":1,"values":"60,120"})", compact(written));
    // The same target is written twice, so this also shows that earlier content is replaced. Zero
    // and negative values are kept as they are for type 2.
    zarv::json::toJson(std::vector<ScheduleEntry>{entry(2, -5), entry(2, 0)}, written);
    EXPECT_EQ("-5,0", written["values"].asString());

    Json::Value placeholder;
    zarv::json::toJson(std::vector<ScheduleEntry>{entry(0, -1)}, placeholder);
    EXPECT_EQ(R"({"backupPlanGUID":"plan-1","type":0,"values":""})", compact(placeholder));
    // The 7 is a marker: an empty list writes nothing at all, so the target keeps whatever the
    // caller had put there.
    Json::Value untouched(7);
    zarv::json::toJson(std::vector<ScheduleEntry>{}, untouched);
    EXPECT_EQ(7, untouched.asInt());
}

TEST(ScheduleJson, Reader) {
    // Each piece between commas must be a number: "30,,60" splits into 30, an empty piece and 60,
    // and the empty piece fails the cast. Empty values pass with type 0 but not with type 1, and
    // type 0 with "5" still yields an entry, so reading as "none" takes both the type and the
    // empty string.
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {R"({"backupPlanGUID":"plan-1","type":1,"values":"60,120"})", "plan-1:1:60 plan-1:1:120"},
        {R"({"backupPlanGUID":"plan-1","type":2,"values":"30"})", "plan-1:2:30"},
        {R"({"backupPlanGUID":"plan-1","type":1,"values":"30,,60"})", "bad cast"},
        {R"({"backupPlanGUID":"plan-1","type":1,"values":"30,"})", "bad cast"},
        {R"({"backupPlanGUID":"plan-1","type":1,"values":""})", "bad cast"},
        {R"({"backupPlanGUID":"plan-1","type":0,"values":""})", "none"}, // what GET gives for no schedule
        {R"({"backupPlanGUID":"plan-1","type":0,"values":"5"})", "plan-1:0:5"},
        {R"({"type":1,"values":"5"})", "missing backupPlanGUID"},
        {R"({"backupPlanGUID":"p","values":"5"})", "missing type"},
        {R"({"backupPlanGUID":"p","type":"1","values":"5"})", "invalid type"},
        {R"({"backupPlanGUID":"p","type":1})", "missing values"},
        {R"({"backupPlanGUID":"p","type":1,"values":5})", "invalid values"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, readValues(c.text)) << c.text;

    // The placeholder a plan without schedule is written as reads back as no entries.
    Json::Value placeholder;
    zarv::json::toJson(std::vector<ScheduleEntry>{entry(0, -1)}, placeholder);
    EXPECT_EQ("none", readValues(compact(placeholder)));
}

} // namespace
