/*
 * Checks how backup plans are read from and written to JSON, and how lists of shared and favourite
 * plans are written. Most cases start from a fresh planBody(), alter or remove a key, and pass it
 * to readOutcome, which fills the plan and returns "accepted" or the refusal text. Accepted plans
 * are written back and compared as compact text, so reader and writer are checked against each
 * other.
 */
#include "ui_api/documents/BackupPlanJson.h"

#include "../json/JsonTestSupport.h"

#include <gtest/gtest.h>

#include <list>
#include <vector>

namespace {

using namespace zarv::json::testing;
using zarv::data::BackupPlan;

// Holds the nine required keys plus the optional guid. The key order here is free, because both
// sides of a comparison pass through the same parser and compact writer, which sorts members by
// name.
const char* const kPlanBody = R"({"guid":"plan-1","name":"Docs","replicationCntDesired":3,"maxFileSize":100,
    "fileTypeExcludeMode":false,"versionPolicy":2,"versionPolicyParams":"5","sharingPolicy":2,
    "sharingPassword":"pw","favorite":true})";

Json::Value planBody() {
    return parse(kPlanBody);
}

// The plan is filled in place, so whatever the caller put there beforehand can survive a read that
// lacks its key.
std::string readOutcome(const Json::Value& body, BackupPlan& plan) {
    return outcome([&] { zarv::json::backupPlanFromJson(body, plan); });
}

TEST(BackupPlanJson, WrittenPlanReadsBackAndNeverHoldsNull) {
    BackupPlan plan;
    ASSERT_EQ("accepted", readOutcome(planBody(), plan));
    EXPECT_EQ("plan-1", plan.backupPlanGUID);
    EXPECT_EQ(3, plan.replicationCntDesired);
    EXPECT_EQ(BackupPlan::kSharedWithPool, plan.sharingPolicy);
    EXPECT_TRUE(plan.favorite);

    Json::Value written;
    zarv::json::backupPlanToJson(plan, written);
    EXPECT_EQ(compact(planBody()), compact(written));

    // A cleared password must still be written, as an empty string and not as null or a missing
    // key.
    plan.sharingPassword.clear();
    Json::Value target(Json::objectValue);
    target["other"] = 1; // a writer leaves members under other keys
    zarv::json::backupPlanToJson(plan, target);
    EXPECT_EQ(R"({"favorite":true,"fileTypeExcludeMode":false,"guid":"plan-1","maxFileSize":100,"name":"Docs",)"
              R"("other":1,"replicationCntDesired":3,"sharingPassword":"","sharingPolicy":2,"versionPolicy":2,)"
              R"("versionPolicyParams":"5"})",
              compact(target));

    Json::Value list(5); // a list writer replaces the target
    zarv::json::backupPlanListToJson(std::vector<BackupPlan>{}, list);
    EXPECT_EQ("[]", compact(list));
    // The list writer takes a std::list as well as a std::vector, and keeps both entries although
    // they are the same plan.
    zarv::json::backupPlanListToJson(std::list<BackupPlan>{plan, plan}, list);
    EXPECT_EQ(2u, list.size());
}

// Each case replaces one value in a valid body. Null gives the empty value of the field's type,
// 10.9 is cut to 10, and 2 counts as true, but the string "10" is not converted. 2147483648 is one
// above the largest 32-bit int and is refused.
TEST(BackupPlanJson, ReaderValues) {
    const struct {
        const char* key;
        // This is JSON text that gets parsed, so a string value needs its own quotes inside the
        // raw literal.
        const char* value;
        const char* expected; // the field written back, or the refusal
    } cases[] = {
        {"name", "null", R"("")"},
        {"favorite", "null", "false"},
        {"favorite", "2", "true"},
        {"maxFileSize", "null", "0"},
        {"maxFileSize", "10.9", "10"},
        {"maxFileSize", R"("10")", "invalid maxFileSize"},
        {"maxFileSize", "2147483648", "invalid maxFileSize"},
        {"favorite", R"("x")", "invalid favorite"},
        {"name", "5", "invalid name"},
        {"versionPolicyParams", "[]", "invalid versionPolicyParams"},
        {"sharingPassword", "{}", "invalid sharingPassword"},
        {"replicationCntDesired", "[]", "invalid replicationCntDesired"},
        {"sharingPolicy", R"("2")", "invalid sharingPolicy"},
        {"fileTypeExcludeMode", R"("no")", "invalid fileTypeExcludeMode"},
        {"versionPolicy", "{}", "invalid versionPolicy"},
    };
    for (const auto& c : cases) {
        Json::Value body = planBody();
        body[c.key] = parse(c.value);
        BackupPlan plan;
        const std::string result = readOutcome(body, plan);
        // A wrong outcome fails on either path: an unexpected refusal does not equal the expected
        // value, and an unexpected acceptance writes a value that does not equal the refusal text.
        if (result != "accepted") {
            EXPECT_EQ(c.expected, result) << c.key << " " << c.value;
            continue;
        }
        Json::Value written;
        zarv::json::backupPlanToJson(plan, written);
        EXPECT_EQ(c.expected, compact(written[c.key])) << c.key << " " << c.value;
    }
}

TEST(BackupPlanJson, MissingKeysInCheckOrder) {
    const char* const order[] = {"name",          "replicationCntDesired", "maxFileSize",
                                 "fileTypeExcludeMode", "versionPolicy", "versionPolicyParams",
                                 "sharingPolicy", "sharingPassword",       "favorite"};
    // With one key missing at a time, this proves that each is required, whatever its place in the
    // array. The order of checks shows up below, where two keys are missing and name is reported
    // ahead of favorite.
    for (const char* key : order) {
        Json::Value body = planBody();
        body.removeMember(key);
        BackupPlan plan;
        EXPECT_EQ(std::string("missing ") + key, readOutcome(body, plan));
    }
    Json::Value body = planBody();
    body.removeMember("name");
    body.removeMember("favorite");
    BackupPlan plan;
    EXPECT_EQ("missing name", readOutcome(body, plan));
    // An array or null is treated like an object without members, so the refusal names the first
    // required key.
    EXPECT_EQ("missing name", readOutcome(parse("[]"), plan));
    EXPECT_EQ("missing name", readOutcome(Json::Value(), plan));

    // The guid is the one optional key: without it the body is accepted and the caller's
    // identifier stays in place.
    body = planBody();
    body.removeMember("guid");
    plan.backupPlanGUID = "callers";
    ASSERT_EQ("accepted", readOutcome(body, plan));
    EXPECT_EQ("callers", plan.backupPlanGUID);
}

TEST(BackupPlanJson, SharedAndFavouriteDocuments) {
    zarv::data::SharedBackupPlan shared;
    shared.backupPlanGUID = "g";
    shared.name = "n";
    shared.passwordProtected = true;
    Json::Value written;
    zarv::json::sharedBackupPlanListToJson(std::vector<zarv::data::SharedBackupPlan>{shared}, written);
    EXPECT_EQ(R"([{"guid":"g","name":"n","passwordProtected":true}])", compact(written));

    // userID is left unset here and must still be written, as a full-length identifier.
    // vaultringID goes out under the key vaultringGUID.
    zarv::FavoriteBackupPlan favorite;
    favorite.vaultringID = zarv::VaultRingID(std::string("11111111-2222-3333-4444-555555555555"));
    favorite.vaultringName = "Home";
    favorite.userFriendlyName = "Ann";
    favorite.backupPlanGUID = "g";
    favorite.backupPlanName = "Docs";
    // The target still holds the shared plan from above; the expected text has no trace of it, so
    // this writer also replaces its target.
    zarv::json::toJson(std::list<zarv::FavoriteBackupPlan>{favorite}, written);
    EXPECT_EQ(R"([{"backupPlanGUID":"g","backupPlanName":"Docs","userFriendlyName":"Ann",)"
              R"("userID":"00000000-0000-0000-0000-000000000000","vaultringGUID":)"
              R"("11111111-2222-3333-4444-555555555555","vaultringName":"Home"}])",
              compact(written));
}

} // namespace
