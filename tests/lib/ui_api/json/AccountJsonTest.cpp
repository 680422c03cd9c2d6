/*
 * Pins how creation requests, accounts, password resets, credentials, machines and pool entries
 * are read from JSON, and how accounts, machines and dates are written. Accepted documents are
 * checked field by field or by writing, reading and writing again. Refused ones go through
 * readOutcome(), which reads into a new record and returns the message. Several tables hold
 * documents with more than one mistake, so they also fix the order in which the reader checks
 * members.
 */
#include "ui_api/json/AccountJson.h"
#include "ui_api/json/JsonWriting.h"
#include "ui_api/json/VaultringJson.h"

#include "JsonTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace zarv::json::testing;

const char* const kPool = "11111111-2222-3333-4444-555555555555";
const char* const kMachine = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// Record appears in no parameter, so callers must name it, as in
// readOutcome<zarv::UserAccount>(text). Text that is not valid JSON does not show up as an
// outcome: parse() itself marks the test as failed.
template <class Record>
std::string readOutcome(const std::string& text) {
    Record record;
    return outcome([&] { zarv::json::fromJson(parse(text), record); });
}

TEST(AccountJson, CreationRequestReadsCredentialsAndAccount) {
    zarv::VaultringCreationRequest request;
    zarv::json::fromJson(parse(std::string(R"({"vaultring":{"ID":")") + kPool +
                               R"(","name":"Home","password":"pw","passphrase":"pp"},
                                   "useraccount":{"name":"a@b.c","password":"x","displayName":"Ann",
                                                  "emailVerified":true,
                                                  "recoveryData":[{"index":2,"answer":"cat"},{"index":-1}]}})"),
                         request);
    EXPECT_EQ(kPool, request.credentials.ID.toString());
    EXPECT_EQ("Home", request.credentials.name);
    EXPECT_EQ("pw", request.credentials.password);
    EXPECT_EQ("pp", request.credentials.passphrase);
    // The document has no "enabled" member, so true here does not come from the text.
    EXPECT_TRUE(request.credentials.enabled);
    // The account's address travels under the key "name"; there is no "email" key in this form.
    EXPECT_EQ("a@b.c", request.account.email);
    EXPECT_EQ("Ann", request.account.displayName);
    EXPECT_TRUE(request.account.emailVerified);
    // Stops the test when the count is wrong, since the lines below index the first two answers
    // directly.
    ASSERT_EQ(2u, request.account.recoveryAnswers().size());
    EXPECT_EQ(2, request.account.recoveryAnswers()[0].index);
    EXPECT_EQ("cat", request.account.recoveryAnswers()[0].answer);
    EXPECT_EQ(-1, request.account.recoveryAnswers()[1].index);
    // An entry with index -1 may leave out its answer and then gets an empty one. With index 1 the
    // same omission is refused, as AccountEdgeCases shows.
    EXPECT_EQ("", request.account.recoveryAnswers()[1].answer);
}

TEST(AccountJson, AccountRoundTripAndWrittenForm) {
    zarv::UserAccount account;
    account.email = "a@b.c";
    account.password = "secret";
    account.displayName = "Ann";
    Json::Value written;
    zarv::json::toJson(account, written);
    // With no answers the member is still written, as an empty array and not as null. The keys
    // come out in sorted order, which is why displayName leads.
    EXPECT_EQ(R"({"displayName":"Ann","emailVerified":false,"name":"a@b.c","password":"secret","recoveryData":[]})",
              compact(written));

    // Both values now differ from those of the first document, so a reader that dropped either
    // would make the second text differ from the first.
    account.emailVerified = true;
    account.addRecoveryAnswer({3, "blue"});
    zarv::json::toJson(account, written);
    zarv::UserAccount read;
    zarv::json::fromJson(written, read);
    Json::Value again;
    zarv::json::toJson(read, again);
    // The two records are compared through their written text, which covers exactly the members
    // the writer puts out.
    EXPECT_EQ(compact(written), compact(again));
}

TEST(AccountJson, AccountEdgeCases) {
    // The three required members without braces, so that each case can add its own recoveryData to
    // an otherwise valid account.
    const std::string base = R"("name":"a@b.c","password":"x","displayName":"Ann")";
    zarv::UserAccount account;
    // A null recoveryData is read as no answers, while an object in its place is refused in the
    // table below.
    zarv::json::fromJson(parse("{" + base + R"(,"emailVerified":"x","recoveryData":null})"), account);
    EXPECT_FALSE(account.emailVerified); // a string is ignored, not refused
    EXPECT_TRUE(account.recoveryAnswers().empty());

    // An index of -3000000000 is below the 32-bit minimum of -2147483648 and is refused like a
    // string. The number 5 as an answer is not turned into text but refused.
    const struct {
        const char* members;
        const char* message;
    } cases[] = {
        {R"("recoveryData":{})", "recoveryData must be an array"},
        {R"("recoveryData":[{"answer":"a"}])", "missing recoveryData::index"},
        {R"("recoveryData":[{"index":"1","answer":"a"}])", "invalid recoveryData::index"},
        {R"("recoveryData":[{"index":-3000000000,"answer":"a"}])", "invalid recoveryData::index"},
        {R"("recoveryData":[{"index":1}])", "missing recoveryData::answer"},
        {R"("recoveryData":[{"index":1,"answer":[]}])", "invalid recoveryData::answer"},
        {R"("recoveryData":[{"index":1,"answer":5}])", "invalid recoveryData::answer"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.message, readOutcome<zarv::UserAccount>("{" + base + "," + c.members + "}")) << c.members;

    // A top-level array gets no type error of its own; it simply has no members, so the first
    // required one is reported missing.
    EXPECT_EQ("missing name", readOutcome<zarv::UserAccount>("[]"));
    EXPECT_EQ("missing displayName", readOutcome<zarv::UserAccount>(R"({"name":"a","password":"b"})"));
    EXPECT_EQ("invalid password", readOutcome<zarv::UserAccount>(R"({"name":"a","password":{},"displayName":"c"})"));
}

// Unlike the account reader, the reset reader also demands an answer for index -1: the same kind
// of entry that creation accepts is the first refusal in the table.
TEST(AccountJson, PasswordResetNeedsEveryAnswer) {
    zarv::PasswordResetRequest request;
    zarv::json::fromJson(parse(R"({"name":"a@b.c","password":"new","recoveryData":[{"index":-1,"answer":"x"}]})"),
                         request);
    EXPECT_EQ("a@b.c", request.name);
    EXPECT_EQ("new", request.password);
    ASSERT_EQ(1u, request.recoveryAnswers.size());
    EXPECT_EQ(-1, request.recoveryAnswers[0].index);
    EXPECT_EQ("x", request.recoveryAnswers[0].answer);

    // The last two documents have no recoveryData either, yet the message names password or name,
    // so these two are checked before the answers.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"name":"a","password":"b","recoveryData":[{"index":-1}]})", "missing recoveryData::answer"},
        {R"({"name":"a","password":"b","recoveryData":[{"answer":"x"}]})", "missing recoveryData::index"},
        {R"({"name":"a","password":"b","recoveryData":{}})", "recoveryData must be an array"},
        {R"({"name":"a"})", "missing password"},
        {R"({"name":[],"password":"b"})", "invalid name"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.message, readOutcome<zarv::PasswordResetRequest>(c.text)) << c.text;
}

TEST(AccountJson, CredentialsAndCreationRequestRefusals) {
    // Both outer members must be present before either is read: {"vaultring":{}} reports the
    // missing useraccount, not the missing name inside vaultring. After that the credentials come
    // first, so an incomplete vaultring hides an empty useraccount. A useraccount of 5 is treated
    // as an object without members.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"useraccount":{}})", "missing vaultring"},
        {R"({"vaultring":{}})", "missing useraccount"},
        {R"({"vaultring":{"name":"n","password":"p"},"useraccount":{}})", "missing passphrase"},
        {R"({"vaultring":{"name":"n","password":"p","passphrase":{}},"useraccount":{}})", "invalid passphrase"},
        {R"({"vaultring":{"name":"n","password":"p","passphrase":"q"},"useraccount":5})", "missing name"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.message, readOutcome<zarv::VaultringCreationRequest>(c.text)) << c.text;

    zarv::VaultringCredentials credentials;
    credentials.ID = zarv::VaultRingID(std::string(kPool));
    zarv::json::fromJson(parse(R"({"name":"n","password":"p","passphrase":"q"})"), credentials);
    EXPECT_EQ(kPool, credentials.ID.toString()); // no "ID": the id stays
}

TEST(AccountJson, MachineDocuments) {
    std::list<zarv::MachineIDAndName> machines(1);
    machines.front().machineID = zarv::MachineID(std::string(kMachine));
    machines.front().hostname = "desk";
    Json::Value written;
    zarv::json::toJson(machines, written);
    EXPECT_EQ(std::string(R"([{"hostname":"desk","machineVRGUID":")") + kMachine + "\"}]", compact(written));
    std::list<zarv::MachineIDAndName> read;
    // The target starts empty, so the size of 1 below shows that each array element gives one
    // record.
    zarv::json::fromJson(written, read);
    ASSERT_EQ(1u, read.size());
    EXPECT_EQ(kMachine, read.front().machineID.toString());
    EXPECT_EQ("desk", read.front().hostname);

    // The all-zero id is well formed but still refused, with the same message as "desk", which is
    // no UUID at all. A null id is invalid rather than missing, since the key is there.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"hostname":"h"})", "missing machineVRGUID"},
        {R"({"machineVRGUID":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"})", "missing hostname"},
        {R"({"machineVRGUID":null,"hostname":"h"})", "invalid machineVRGUID"},
        {R"({"machineVRGUID":"desk","hostname":"h"})", "invalid machineVRGUID"},
        {R"({"machineVRGUID":"00000000-0000-0000-0000-000000000000","hostname":"h"})", "invalid machineVRGUID"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.message, readOutcome<zarv::MachineIDAndName>(c.text)) << c.text;
    // The outer type is checked too: an object is not taken as a list with one or no machine.
    EXPECT_EQ("invalid type, should be an array", outcome([&] { zarv::json::fromJson(parse("{}"), read); }));
}

TEST(VaultringJson, PoolEdgeCases) {
    const std::string rest = R"("name":"Home","enabled":true)";
    // The ID only has to be text here: "x" passes although it is no UUID. A null joined is
    // accepted where an absent one is refused, and the message for a bad joined has a wording of
    // its own, ending in "value".
    const struct {
        const char* members;
        const char* message;
    } cases[] = {
        {R"("ID":[],"joined":true)", "invalid ID"},
        {R"("ID":"x","joined":"yes")", "invalid joined value"},
        {R"("ID":"x")", "missing joined"},
        {R"("ID":"x","joined":null)", "accepted"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.message, readOutcome<zarv::VaultringNameAndID>("{" + rest + "," + c.members + "}")) << c.members;
}

TEST(JsonWriting, DatesAreWrittenInUtcAndReadWithTheZoneIgnored) {
    EXPECT_EQ("2012-11-20T17:45:03Z", zarv::json::formatJsonDate(Poco::DateTime(2012, 11, 20, 17, 45, 3)));
    // The +02:00 is dropped, so 17:45:03 is returned unchanged. Since the writer ends its text in
    // Z, a date with another offset would not come back with the same text.
    const Poco::DateTime read =
        zarv::json::readDate(parse(R"({"d":"2012-11-20T17:45:03+02:00"})"), "d", "error parsing d");
    EXPECT_EQ(Poco::DateTime(2012, 11, 20, 17, 45, 3), read);
    // The third argument is the message the exception carries, so the caller of readDate decides
    // how a bad date is reported.
    EXPECT_EQ("error parsing d", outcome([] {
                  zarv::json::readDate(parse(R"({"d":"2012-13-40T00:00:00Z"})"), "d", "error parsing d");
              }));
}

} // namespace
