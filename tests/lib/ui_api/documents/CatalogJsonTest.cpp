/*
 * Checks the JSON forms of the catalog records: file types, selection rules, storage destinations,
 * local file pages and stored versions. Records that are also read go through a round trip and
 * through refusal tables, where readOutcome parses a text, fills the record and returns "accepted"
 * or the message. Records that are just written are compared with their full compact text, so an
 * added, lost or renamed key fails the test.
 */
#include "ui_api/documents/CatalogJson.h"

#include "../json/JsonTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace zarv::json::testing;

// The record is passed in by reference and not reset, which lets a test prepare fields and see
// whether the reader leaves them alone.
template <class Record>
std::string readOutcome(const std::string& text, Record& record) {
    return outcome([&] { zarv::json::fromJson(parse(text), record); });
}

TEST(CatalogJson, FileTypeWriter) {
    // The numbers differ so that swapped fields would show: 2 is the versioning policy, "5" its
    // parameters and 1 the replication delta. The ID is not a constructor argument and is set
    // afterwards.
    zarv::data::FileType type("Documents", "doc;txt", 2, "5", 1);
    type.ID = 7;
    Json::Value written;
    zarv::json::toJson(std::vector<zarv::data::FileType>{type}, written);
    EXPECT_EQ(R"([{"ID":7,"defaultVersioningParams":"5","defaultVersioningPolicy":2,"extensions":"doc;txt",)"
              R"("name":"Documents","replicationDelta":1}])",
              compact(written));
}

// Each rule is written, read into a blank record and written again. Comparing the second text
// catches a field lost by the writer as well as one lost by the reader.
TEST(CatalogJson, SelectionRulesAndDestinationsRoundTrip) {
    zarv::data::FileTypeSelectionRule typeRule;
    typeRule.backupPlanGUID = "p";
    typeRule.fileTypeID = 4;
    typeRule.versionPolicyType = 2;
    typeRule.versionPolicyParams = "9";
    zarv::data::FileSelectionRule rule;
    rule.ID = 12;
    rule.backupPlanGUID = "p";
    rule.isExclude = true;
    rule.rule = "/home/a";
    zarv::data::StorageDestination destination{"p", "node-1"};

    Json::Value written;
    zarv::json::toJson(typeRule, written);
    zarv::data::FileTypeSelectionRule typeRuleRead;
    zarv::json::fromJson(written, typeRuleRead);
    Json::Value again;
    zarv::json::toJson(typeRuleRead, again);
    EXPECT_EQ(R"({"backupPlanGUID":"p","fileTypeID":4,"versionPolicyParams":"9","versionPolicyType":2})",
              compact(again));

    // Starting again from null keeps members of the type rule out of this round trip and its
    // expected text.
    written = Json::Value();
    zarv::json::toJson(rule, written);
    zarv::data::FileSelectionRule ruleRead;
    zarv::json::fromJson(written, ruleRead);
    again = Json::Value();
    zarv::json::toJson(ruleRead, again);
    // The ID field of this record is written as lower-case "id", unlike the "ID" of file types and
    // stored versions.
    EXPECT_EQ(R"({"backupPlanGUID":"p","id":12,"isExclude":true,"rule":"/home/a"})", compact(again));

    written = Json::Value();
    zarv::json::toJson(destination, written);
    zarv::data::StorageDestination destinationRead;
    zarv::json::fromJson(written, destinationRead);
    EXPECT_EQ("p", destinationRead.backupPlanGUID);
    EXPECT_EQ("node-1", destinationRead.storageNodeGUID);
}

TEST(CatalogJson, ReaderEdgeCases) {
    // For this record id and backupPlanGUID are optional, whereas a type rule or a destination
    // without backupPlanGUID is refused.
    zarv::data::FileSelectionRule prepared;
    prepared.ID = 3;
    prepared.backupPlanGUID = "stored";
    ASSERT_EQ("accepted", readOutcome(R"({"isExclude":false,"rule":"/x"})", prepared));
    EXPECT_EQ(3, prepared.ID); // absent keys keep what the handler prepared
    EXPECT_EQ("stored", prepared.backupPlanGUID);
    EXPECT_EQ("/x", prepared.rule);

    // A numeric string is not accepted as id. The array "[]" is refused for isExclude, the first
    // required key, since an absent id is no error.
    const struct {
        const char* text;
        const char* message;
    } ruleCases[] = {
        {R"({"id":"1","isExclude":false,"rule":"/x"})", "invalid id"},
        {R"({"rule":"/x"})", "missing isExclude"},
        {R"({"isExclude":"no","rule":"/x"})", "invalid isExclude"},
        {R"({"isExclude":true})", "missing rule"},
        {"[]", "missing isExclude"},
    };
    for (const auto& c : ruleCases) {
        zarv::data::FileSelectionRule rule;
        EXPECT_EQ(c.message, readOutcome(c.text, rule)) << c.text;
    }

    // The first four texts each leave out one of the four required keys; the last has them all but
    // gives fileTypeID as a string.
    const struct {
        const char* text;
        const char* message;
    } typeRuleCases[] = {
        {R"({"fileTypeID":1,"versionPolicyType":1,"versionPolicyParams":""})", "missing backupPlanGUID"},
        {R"({"backupPlanGUID":"p","versionPolicyType":1,"versionPolicyParams":""})", "missing fileTypeID"},
        {R"({"backupPlanGUID":"p","fileTypeID":1,"versionPolicyParams":""})", "missing versionPolicyType"},
        {R"({"backupPlanGUID":"p","fileTypeID":1,"versionPolicyType":1})", "missing versionPolicyParams"},
        {R"({"backupPlanGUID":"p","fileTypeID":"1","versionPolicyType":1,"versionPolicyParams":""})",
         "invalid fileTypeID"},
    };
    for (const auto& c : typeRuleCases) {
        zarv::data::FileTypeSelectionRule rule;
        EXPECT_EQ(c.message, readOutcome(c.text, rule)) << c.text;
    }

    zarv::data::StorageDestination destination;
    EXPECT_EQ("missing backupPlanGUID", readOutcome(R"({"storageNodeGUID":"n"})", destination));
    EXPECT_EQ("missing storageNodeGUID", readOutcome(R"({"backupPlanGUID":"p"})", destination));
}

TEST(CatalogJson, LocalFilePage) {
    zarv::data::LocalFileInfo file;
    file.fileInfoGUID = "f";
    file.backupPlanGUID = "p";
    file.backupPlanName = "Docs";
    file.sourcePath = "/home/a/x.txt";
    file.name = "x.txt";
    file.type = zarv::data::FileInfo::File;
    file.fileTypeID = 3;
    file.fileTypeName = "Text";
    file.status = 1;
    file.latestSkippedFlag = true;
    // 5000000000 does not fit in 32 bits, so the expected text fails if the number is narrowed on
    // its way out.
    file.latestFileVersionNum = 5000000000LL;
    file.numVersions = 2;
    file.lastModifiedDate = Poco::DateTime(2012, 11, 20, 17, 45, 3);
    zarv::LocalFilePage page;
    page.files.push_back(file);
    // The total is independent of the page length: 40 is written beside a single file, and again
    // beside none.
    page.totalFileCount = 40;

    Json::Value written;
    zarv::json::toJson(page, written);
    EXPECT_EQ(R"({"files":[{"backupPlanGUID":"p","backupPlanName":"Docs","doNotSkipFlag":false,"fileInfoGUID":"f",)"
              R"("fileTypeID":3,"fileTypeName":"Text","lastModifiedDate":"2012-11-20T17:45:03Z",)"
              R"("latestFileVersionNum":5000000000,"latestSkippedFlag":true,"name":"x.txt","numVersions":2,)"
              R"("parentFileInfoGUID":"","sourcePath":"/home/a/x.txt","status":1,"type":1}],"totalFileCount":40})",
              compact(written));
    // The target is reused on purpose: the old entry must vanish, and an empty page must give
    // "files" as an empty array, not null or a missing key.
    page.files.clear();
    zarv::json::toJson(page, written);
    EXPECT_EQ(R"({"files":[],"totalFileCount":40})", compact(written));
}

TEST(CatalogJson, StoredVersionWritesSixteenKeysInFull) {
    zarv::data::StoredFileVersion version;
    version.id = 9;
    version.fileInfoGUID = "f";
    version.status = zarv::data::StoredFileVersion::StatusStored;
    version.state = zarv::data::StoredFileVersion::StateProtected;
    version.origDateStored = Poco::DateTime(2012, 11, 20, 17, 45, 3);
    // The two dates differ so that an exchange of origDateStored and versionDate would show in the
    // text.
    version.versionDate = Poco::DateTime(2012, 11, 19, 1, 2, 3);
    version.versionNumber = 4;
    // 5 << 30 is 5368709120, beyond 32 bits; the ULL suffix keeps the shift itself from
    // overflowing an int.
    version.size = 5ULL << 30;
    // Octal 0644 is 6*64 + 4*8 + 4 = 420, and the JSON carries that decimal number.
    version.permissions = 0644;
    version.owner = "ann";
    version.groupName = "staff";
    // Set to a visible value although no key of the expected text carries it: the encryption key
    // ID must stay out of the document. symLinkPath is the opposite case, unset here yet written
    // as an empty string.
    version.encryptionKeyID = 77;
    version.replicationCount = 3;
    version.replicationCountActual = 2;
    version.label = "l";
    version.skipState = zarv::data::StoredFileVersion::SkippedForSize;
    Json::Value written;
    zarv::json::toJson(std::list<zarv::data::StoredFileVersion>{version}, written);
    EXPECT_EQ(R"([{"ID":9,"fileInfoGUID":"f","group":"staff","label":"l","origDateStored":"2012-11-20T17:45:03Z",)"
              R"("owner":"ann","permissions":420,"replicationCount":3,"replicationCountActual":2,"size":5368709120,)"
              R"("skipState":1,"state":1,"status":2,"symLinkPath":"","versionDate":"2012-11-19T01:02:03Z",)"
              R"("versionNumber":4}])",
              compact(written));
}

} // namespace
