/*
 * Pins how a restore request and a point-in-time restore request are filled from JSON. Each test
 * turns literal text into a value with parse(), passes it to the fromJson overload for the record,
 * and checks either the fields or the text outcome() gives, which is the exception's message or
 * "accepted". The messages are compared word for word, so rewording one in the reader means
 * changing the tables here too.
 */
#include "ui_api/documents/RestoreRequestJson.h"

#include "../json/JsonTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace zarv::json::testing;

TEST(RestoreRequestJson, ReadsItemsAndSkipList) {
    zarv::RestoreRequest request;
    // Filled beforehand to prove that the reader replaces the list: if it appended, the comparison
    // below would see "stale", "d", "e".
    request.skipFiles = {"stale"};
    zarv::json::fromJson(parse(R"({"destinationDirectory":"/tmp/out","overwriteFiles":true,
        "fileList":[{"fileInfoGUID":"a","versionNum":2,"newFileName":"b.txt"},{"fileInfoGUID":"c","versionNum":0}],
        "skipFiles":["d","e"]})"),
                         request);
    EXPECT_EQ("/tmp/out", request.destinationDirectory);
    EXPECT_TRUE(request.overwriteFiles);
    // ASSERT rather than EXPECT, because front() and back() on an empty list would be undefined
    // behaviour.
    ASSERT_EQ(2u, request.fileList.size());
    EXPECT_EQ("a", request.fileList.front().fileInfoGUID);
    EXPECT_EQ(2, request.fileList.front().versionNum);
    EXPECT_EQ("b.txt", request.fileList.front().newFileName);
    EXPECT_EQ("c", request.fileList.back().fileInfoGUID);
    // The second item has no newFileName; that member is optional and reads as an empty name.
    EXPECT_EQ("", request.fileList.back().newFileName);
    EXPECT_EQ((std::vector<std::string>{"d", "e"}), request.skipFiles);

    zarv::RestoreRequest bare;
    bare.skipFiles = {"stale"};
    // A null fileList counts as present and gives an empty list, whereas the Refusals table shows
    // that an absent one is refused with "missing fileList".
    zarv::json::fromJson(parse(R"({"destinationDirectory":"","overwriteFiles":false,"fileList":null})"), bare);
    EXPECT_TRUE(bare.fileList.empty());
    EXPECT_TRUE(bare.skipFiles.empty()); // absent: the skip list is emptied
}

TEST(RestoreRequestJson, Refusals) {
    // Holds the two valid leading members without braces, so that a case can add just the member
    // it tests. The body "fileList":{} becomes
    // {"destinationDirectory":"/o","overwriteFiles":true,"fileList":{}}.
    const std::string head = R"("destinationDirectory":"/o","overwriteFiles":true)";
    // The versionNum of -3000000000 is a well-formed number, but it lies below the 32-bit minimum
    // of -2147483648 and gets the same message as the string "1". The first four cases are whole
    // documents because they vary what head would otherwise supply.
    const struct {
        const char* body; // members after head, or a whole document when it starts with "{"
        const char* message;
    } cases[] = {
        {R"({"overwriteFiles":true,"fileList":[]})", "missing destinationDirectory"},
        {R"({"destinationDirectory":"/o","fileList":[]})", "missing overwriteFiles"},
        {R"({"destinationDirectory":"/o","overwriteFiles":"y","fileList":[]})", "invalid overwriteFiles"},
        {R"({"destinationDirectory":"/o","overwriteFiles":true})", "missing fileList"},
        {R"("fileList":{})", "fileList not in array format"},
        {R"("fileList":[{"versionNum":1}])", "missing fileInfoGUID"},
        {R"("fileList":[{"fileInfoGUID":"a"}])", "missing versionNum"},
        {R"("fileList":[{"fileInfoGUID":"a","versionNum":"1"}])", "invalid versionNum"},
        {R"("fileList":[{"fileInfoGUID":"a","versionNum":-3000000000}])", "invalid versionNum"},
        {R"("fileList":[],"skipFiles":"a")", "invalid type, should be an array"},
        {R"("fileList":[],"skipFiles":[{}])", "invalid skipFiles"},
        {R"("fileList":[{"fileInfoGUID":[],"versionNum":1}])", "invalid fileInfoGUID"},
    };
    for (const auto& c : cases) {
        // One arm is a const char* and the other a std::string, so the conditional converts to
        // std::string and both kinds of case end up as a complete document.
        const std::string body = c.body[0] == '{' ? c.body : "{" + head + "," + c.body + "}";
        zarv::RestoreRequest request;
        EXPECT_EQ(c.message, outcome([&] { zarv::json::fromJson(parse(body), request); })) << body;
    }
}

TEST(RestoreRequestJson, PointInTime) {
    zarv::PointInTimeRestoreRequest request;
    // The number 1 is taken as true for overwriteFiles, while the tables show a string and an
    // array being refused.
    zarv::json::fromJson(parse(R"({"destinationDirectory":"/o","overwriteFiles":1,"fileInfoGUID":"f",
                                   "latestVersionOnDate":"2012-11-20T17:45:03+02:00"})"),
                         request);
    EXPECT_EQ("/o", request.destinationDirectory);
    EXPECT_TRUE(request.overwriteFiles);
    EXPECT_EQ("f", request.fileInfoGUID);
    // The offset +02:00 is not applied: the clock time stays 17:45:03 and does not become
    // 15:45:03.
    EXPECT_EQ(Poco::DateTime(2012, 11, 20, 17, 45, 3), request.latestVersionOnDate);

    // Month 13 and day 40 fit the date pattern but name no real day, and they are refused rather
    // than carried over into a later month.
    const struct {
        const char* body;
        const char* message;
    } cases[] = {
        {R"({"destinationDirectory":"/o","overwriteFiles":true,"latestVersionOnDate":"x"})", "missing fileInfoGUID"},
        {R"({"destinationDirectory":"/o","overwriteFiles":true,"fileInfoGUID":"f"})", "missing latestVersionOnDate"},
        {R"({"destinationDirectory":"/o","overwriteFiles":true,"fileInfoGUID":"f",
             "latestVersionOnDate":"2012-13-40T00:00:00Z"})",
         "error parsing latestVersionOnDate"},
        {R"({"destinationDirectory":"/o","overwriteFiles":[],"fileInfoGUID":"f","latestVersionOnDate":""})",
         "invalid overwriteFiles"},
        // The parser alone would read these as the years 0 and 12.
        {R"({"destinationDirectory":"/o","overwriteFiles":true,"fileInfoGUID":"f","latestVersionOnDate":"yesterday"})",
         "error parsing latestVersionOnDate"},
        {R"({"destinationDirectory":"/o","overwriteFiles":true,"fileInfoGUID":"f","latestVersionOnDate":"12"})",
         "error parsing latestVersionOnDate"},
    };
    // A trailing Z, milliseconds and a missing zone are all accepted and must give the same
    // moment.
    for (const char* date : {"2030-01-01T00:00:00Z", "2030-01-01T00:00:00.000Z", "2030-01-01T00:00:00"}) {
        zarv::PointInTimeRestoreRequest accepted;
        EXPECT_EQ("accepted", outcome([&] {
            // The first piece is wrapped in std::string so that + joins the parts; two plain
            // literals cannot be added. The last piece closes the quote around the date and then
            // the object.
            zarv::json::fromJson(parse(std::string(R"({"destinationDirectory":"/o","overwriteFiles":true,)") +
                                       R"("fileInfoGUID":"f","latestVersionOnDate":")" + date + "\"}"),
                                 accepted);
        })) << date;
        EXPECT_EQ(Poco::DateTime(2030, 1, 1), accepted.latestVersionOnDate) << date;
    }
    for (const auto& c : cases) {
        // A new record for each case, so that fields set before an earlier refusal cannot carry
        // over.
        zarv::PointInTimeRestoreRequest other;
        EXPECT_EQ(c.message, outcome([&] { zarv::json::fromJson(parse(c.body), other); })) << c.body;
    }
}

} // namespace
