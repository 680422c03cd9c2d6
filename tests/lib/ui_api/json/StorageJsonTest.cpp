/*
 * Pins how storage nodes and the tree of pools, machines, nodes and alerts are read from JSON, how
 * that tree is written, and how the basic value readers convert. nodeDocument() and poolDocument()
 * supply complete valid documents. Tests read them as they stand, or change one member and compare
 * the outcome with the expected message. The last tests cover the way back: a tree that is written
 * and read again must give the same JSON.
 */
#include "ui_api/json/StorageNodeJson.h"
#include "ui_api/json/StorageStatusJson.h"
#include "ui_api/json/JsonText.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using zarv::json::JsonConversionException;

// The two ids differ so that a reader storing one in the place of the other fails the comparison.
const char* const kPool = "11111111-2222-3333-4444-555555555555";
const char* const kMachine = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

Json::Value parse(const std::string& text) {
    Json::Value value;
    std::string errors;
    // EXPECT_TRUE is used because gtest's ASSERT macros return without a value and so cannot stand
    // in a function that returns one. After bad text the test goes on, already marked as failed.
    EXPECT_TRUE(zarv::json::parseJsonText(text, value, errors)) << errors << text;
    return value;
}

// "accepted", or the message of the JsonConversionException the reader threw.
std::string outcome(const std::function<void()>& read) {
    // Only the conversion exception is caught. Any other, such as a type error thrown by the JSON
    // library itself, passes through and fails the test, so it cannot be mistaken for a refusal.
    try {
        read();
    } catch (const JsonConversionException& e) {
        return e.message();
    }
    return "accepted";
}

// The sizes and the response time are all different numbers, so a reader that swaps two of them is
// noticed. The flags are given as 1 rather than true, which the reader has to accept.
Json::Value nodeDocument() {
    return parse(std::string(R"({"storageNodeGUID":"node-1","machineVRGUID":")") + kMachine +
                 R"(","name":"Disk","databaseFilePath":"/srv/n1.db","type":1,"descriptor":"d","capacity":70,
                    "highWatermark":60,"currentSize":20,"deviceFreeSpace":500,"deviceCapacity":900,
                    "isPortable":1,"avgResponseTime":12,"isNodeValid":1,"isPrivate":1,"status":1})");
}

// Starts from a new record each time, so values from an earlier read cannot hide a member that was
// not filled.
zarv::data::StorageNode readNode(const Json::Value& document) {
    zarv::data::StorageNode node;
    zarv::json::fromJson(document, node);
    return node;
}

TEST(StorageNodeJson, ReadsEveryField) {
    const zarv::data::StorageNode node = readNode(nodeDocument());
    EXPECT_EQ("node-1", node.storageNodeGUID);
    EXPECT_EQ(kMachine, node.machineVRGUID.toString());
    EXPECT_EQ("Disk", node.name);
    EXPECT_EQ("/srv/n1.db", node.databaseFilePath);
    EXPECT_EQ(zarv::data::StorageNode::MetaStoreNode, node.type);
    EXPECT_EQ("d", node.descriptor);
    EXPECT_EQ(70, node.capacity);
    EXPECT_EQ(60, node.highWatermark);
    EXPECT_EQ(20, node.currentSize);
    EXPECT_EQ(500, node.deviceFreeSpace);
    EXPECT_EQ(900, node.deviceCapacity);
    EXPECT_TRUE(node.isPortable);
    EXPECT_EQ(12, node.avgResponseTime);
    EXPECT_TRUE(node.isNodeValid);
    EXPECT_TRUE(node.isPrivate);
    EXPECT_EQ(1, node.status);
    // Not part of the document.
    EXPECT_TRUE(node.user.isNull());
    // These values are what the record has without help from the text, since the document does not
    // mention them.
    EXPECT_TRUE(node.hasSpaceAvailable);
    EXPECT_TRUE(node.volumeID.empty());
}

TEST(StorageNodeJson, OptionalMembersAndOddValues) {
    Json::Value document = nodeDocument();
    // Both members may be absent, and then read as false and 0. Compare isNodeValid, whose absence
    // is refused in the Refusals table.
    document.removeMember("isPrivate");
    document.removeMember("status");
    // Text that is no UUID does not stop the read; the id is just null afterwards.
    document["machineVRGUID"] = "not a uuid";
    document["isNodeValid"] = 0;
    const zarv::data::StorageNode node = readNode(document);
    EXPECT_FALSE(node.isPrivate);
    EXPECT_EQ(0, node.status);
    EXPECT_TRUE(node.machineVRGUID.isNull());
    EXPECT_FALSE(node.isNodeValid);

    // The values 0, 2 and 3 are kept, while the unknown 7 and -4 become -1 instead of causing a
    // refusal.
    const struct {
        int received;
        int read;
    } statuses[] = {{0, 0}, {2, 2}, {3, 3}, {7, -1}, {-4, -1}};
    for (const auto& status : statuses) {
        document["status"] = status.received;
        EXPECT_EQ(status.read, readNode(document).status) << status.received;
    }
}

TEST(StorageNodeJson, Refusals) {
    // The capacity 7.9 is accepted despite its fraction. 4294967296 is 2 to the power of 32, whose
    // low 32 bits are all zero, so plain narrowing would silently give 0; it has to be refused. An
    // optional member such as isPrivate is still refused when present with the wrong type.
    const struct {
        const char* key;
        const char* value; // JSON text; nullptr removes the key
        const char* message;
    } cases[] = {
        {"capacity", "7.9", "accepted"},
        {"capacity", "[1]", "invalid capacity"},
        {"capacity", "\"7\"", "invalid capacity"}, // passes the text check, cannot be a number
        {"capacity", "4294967296", "invalid capacity"},
        {"capacity", nullptr, "missing capacity"},
        {"isNodeValid", nullptr, "missing isNodeValid"},
        {"isNodeValid", "\"1\"", "invalid isNodeValid"},
        {"storageNodeGUID", "{}", "invalid storageNodeGUID"},
        {"storageNodeGUID", "5", "invalid storageNodeGUID"},
        {"isPrivate", "\"yes\"", "invalid isPrivate"},
        {"status", "\"1\"", "invalid status"},
    };
    for (const auto& c : cases) {
        // Each case changes the document, so it needs its own copy to keep the other members
        // valid.
        Json::Value document = nodeDocument();
        if (c.value)
            document[c.key] = parse(c.value);
        else
            document.removeMember(c.key);
        EXPECT_EQ(c.message, outcome([&] { readNode(document); })) << c.key << " " << (c.value ? c.value : "absent");
    }
}

TEST(StorageNodeJson, ListIsAnArrayReadInOrder) {
    std::list<zarv::data::StorageNode> nodes;
    Json::Value list(Json::arrayValue);
    list.append(nodeDocument());
    list.append(nodeDocument());
    // append() stored separate copies, so renaming the second leaves the first as "node-1" and
    // makes the order visible.
    list[1]["storageNodeGUID"] = "node-2";
    zarv::json::fromJson(list, nodes);
    ASSERT_EQ(2u, nodes.size());
    EXPECT_EQ("node-2", nodes.back().storageNodeGUID);
    // Null is refused too, although a null machines list inside a pool is read as empty.
    for (const char* notAList : {"{}", "null", "3"})
        EXPECT_EQ("invalid type, should be an array", outcome([&] { zarv::json::fromJson(parse(notAList), nodes); }))
            << notAList;
}

// The raw strings are closed and reopened around the ids to splice them in. The first rowid is the
// largest 32-bit signed number and its date has a fraction, which tests the limits of both fields.
// The alerts carry no pool id of their own.
Json::Value poolDocument() {
    return parse(std::string(R"({"vaultringGUID":")") + kPool + R"(","operationalState":1,
        "machines":[{"machineVRGUID":")" + kMachine + R"(","name":"desk","status":1,"isHost":true,
            "storageNodes":[{"storageNodeGUID":"n1","name":"Disk","capacity":100,"owner":")" + kMachine +
                 R"(","highWatermark":90,"currentSize":30,"isPrivate":true,"deviceCapacity":400,
                "deviceFreeSpace":200,"status":3,"hasSpaceAvailable":true}]}],
        "alerts":[{"rowid":2147483647,"type":3,"date":1355.5,"text":"t","link":"l","linkDescription":"ld"},
                  {"rowid":2,"type":2,"date":0,"text":"u","link":"","linkDescription":""}]})");
}

zarv::storage::VaultringStatus readPool(const Json::Value& document) {
    zarv::storage::VaultringStatus pool;
    zarv::json::fromJson(document, pool);
    return pool;
}

TEST(StorageStatusJson, ReadsThePoolTree) {
    const zarv::storage::VaultringStatus pool = readPool(poolDocument());
    EXPECT_EQ(kPool, pool.vaultringGUID.toString());
    // The document's operationalState of 1 becomes true; the writer turns it back into 1.
    EXPECT_TRUE(pool.operational);
    ASSERT_EQ(1u, pool.machines.size());
    const zarv::storage::MachineStatus& machine = pool.machines[0];
    EXPECT_EQ(kMachine, machine.machineVRGUID.toString());
    EXPECT_EQ("desk", machine.name);
    EXPECT_EQ(1, machine.status);
    EXPECT_TRUE(machine.isHost);
    // The asserts on the sizes guard the references taken to the first elements, which would be
    // undefined on an empty vector.
    ASSERT_EQ(1u, machine.storageNodes.size());
    const zarv::storage::StorageNodeStatus& node = machine.storageNodes[0];
    EXPECT_EQ("n1", node.storageNodeGUID);
    EXPECT_EQ(kMachine, node.owner.toString());
    EXPECT_EQ(100, node.capacity);
    EXPECT_EQ(90, node.highWatermark);
    EXPECT_EQ(30, node.currentSize);
    EXPECT_TRUE(node.isPrivate);
    EXPECT_EQ(400, node.deviceCapacity);
    EXPECT_EQ(200, node.deviceFreeSpace);
    EXPECT_EQ(3, node.status);
    EXPECT_TRUE(node.hasSpaceAvailable);
    ASSERT_EQ(2u, pool.alerts.size());
    const zarv::data::StorageAlertEntry& alert = pool.alerts[0];
    EXPECT_EQ(2147483647, alert.id);
    EXPECT_EQ(zarv::data::kStorageNodeAlert, alert.type);
    EXPECT_DOUBLE_EQ(1355.5, alert.date);
    EXPECT_EQ("t", alert.text);
    EXPECT_EQ("l", alert.link);
    EXPECT_EQ("ld", alert.linkDescription);
    // The id is not in the alert's text, so the reader has to copy it from the enclosing pool into
    // each alert.
    for (const auto& each : pool.alerts)
        EXPECT_EQ(kPool, each.vaultringID.toString());
}

TEST(StorageStatusJson, OperationalStateAndEmptyLists) {
    Json::Value document = poolDocument();
    // The state is a two-valued code, not a flag: 2 means not operational, and 0 is refused below.
    document["operationalState"] = 2;
    EXPECT_FALSE(readPool(document).operational);
    // Null and an empty array both give an empty list, but an object for machines is refused.
    document["machines"] = Json::Value();
    document["alerts"] = Json::Value(Json::arrayValue);
    const zarv::storage::VaultringStatus empty = readPool(document);
    EXPECT_TRUE(empty.machines.empty());
    EXPECT_TRUE(empty.alerts.empty());
}

TEST(StorageStatusJson, Refusals) {
    // For operationalState only the integers 1 and 2 pass. Even 1.0 is refused although it equals
    // 1, and so are true and null, which the general number readers would convert.
    const struct {
        const char* path; // "pool.key", "machine.key", "node.key" or "alert.key"
        const char* value; // JSON text; nullptr removes the key
        const char* message;
    } cases[] = {
        {"pool.operationalState", "0", "invalid operationalState"},
        {"pool.operationalState", "3", "invalid operationalState"},
        {"pool.operationalState", "1.0", "invalid operationalState"},
        {"pool.operationalState", "true", "invalid operationalState"},
        {"pool.operationalState", "null", "invalid operationalState"},
        {"pool.vaultringGUID", nullptr, "missing vaultringGUID"},
        {"pool.alerts", nullptr, "missing alerts"},
        {"pool.machines", "{}", "invalid machines"},
        {"machine.isHost", "\"yes\"", "invalid isHost"},
        {"machine.storageNodes", nullptr, "missing storageNodes"},
        {"node.capacity", "\"100\"", "invalid capacity"},
        {"node.hasSpaceAvailable", nullptr, "missing hasSpaceAvailable"},
        {"alert.type", "\"3\"", "invalid type"}, // passes the text check, cannot be a number
        {"alert.rowid", "\"9\"", "invalid rowid"},
        {"alert.date", "\"today\"", "invalid date"},
        {"alert.text", "[]", "invalid text"},
    };
    for (const auto& c : cases) {
        Json::Value document = poolDocument();
        const std::string path = c.path;
        // Splits the path at its dot: "machine.isHost" gives the key "isHost", and the prefix
        // chooses the object to change.
        const std::string key = path.substr(path.find('.') + 1);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. Each branch yields a reference into document; with a copy, the change below would
        // be lost and the case would read as accepted. Alerts use the second element, so the
        // reader has to check beyond the first.
        Json::Value& target = path.rfind("pool.", 0) == 0      ? document
                              : path.rfind("machine.", 0) == 0 ? document["machines"][0]
                              : path.rfind("node.", 0) == 0    ? document["machines"][0]["storageNodes"][0]
                                                               : document["alerts"][1];
        if (c.value)
            target[key] = parse(c.value);
        else
            target.removeMember(key);
        EXPECT_EQ(c.message, outcome([&] { readPool(document); })) << c.path;
    }
}

TEST(StorageStatusJson, ParseStorageStatus) {
    zarv::storage::Status status;
    Json::Value reply(Json::objectValue);
    // The key does not exist yet: indexing creates it as null, and append() then turns it into an
    // array.
    reply["vaultrings"].append(poolDocument());
    zarv::backup::parseStorageStatus(reply, status);
    ASSERT_EQ(1u, status.vaultrings.size());
    EXPECT_EQ(kPool, status.vaultrings[0].vaultringGUID.toString());

    EXPECT_EQ("missing vaultrings", outcome([&] { zarv::backup::parseStorageStatus(parse("{}"), status); }));
    EXPECT_EQ("invalid vaultrings",
              outcome([&] { zarv::backup::parseStorageStatus(parse(R"({"vaultrings":{}})"), status); }));
    // The same wrong type gives two messages: parseStorageStatus names the member, while the list
    // reader called directly knows no key and reports the general array error.
    EXPECT_EQ("invalid type, should be an array",
              outcome([&] { zarv::json::vaultringStatusListFromJson(parse("{}"), status.vaultrings); }));
}

TEST(JsonReading, ValueReadersRefuseWhatTheFieldCannotHold) {
    // big and low lie one step beyond the 32-bit signed range, which ends at 2147483647 and
    // -2147483648. huge exceeds the 64-bit range as well.
    const Json::Value document = parse(R"({"big":2147483648,"low":-2147483649,"real":-7.9,"flag":true,
        "text":"x","huge":1e300,"null":null})");
    using zarv::json::readInt32;
    // The fraction is cut off towards zero, so -7.9 gives -7 and not -8. The next two lines show
    // true counting as 1 and null as 0.
    EXPECT_EQ(-7, readInt32(document, "real"));
    EXPECT_EQ(1, readInt32(document, "flag"));
    EXPECT_EQ(0, readInt32(document, "null"));
    EXPECT_EQ(2147483648LL, zarv::json::readInt64(document, "big"));
    // A boolean is turned into text, but a real number is refused further down.
    EXPECT_EQ("true", zarv::json::readText(document, "flag"));
    // A number other than zero counts as true, whatever its sign or fraction.
    EXPECT_TRUE(zarv::json::readBool(document, "real"));
    for (const char* key : {"big", "low", "text", "huge"})
        EXPECT_EQ(std::string("invalid ") + key, outcome([&] { readInt32(document, key); })) << key;
    EXPECT_EQ("invalid huge", outcome([&] { zarv::json::readInt64(document, "huge"); }));
    EXPECT_EQ("invalid real", outcome([&] { zarv::json::readText(document, "real"); }));
    EXPECT_EQ("invalid text", outcome([&] { zarv::json::readReal(document, "text"); }));
    EXPECT_EQ("invalid text", outcome([&] { zarv::json::readBool(document, "text"); }));
}

} // namespace

namespace {

TEST(StorageStatusJson, WrittenTreeReadsBackUnchanged) {
    const zarv::storage::VaultringStatus pool = readPool(poolDocument());
    std::vector<zarv::storage::VaultringStatus> pools{pool};
    Json::Value written;
    zarv::json::toJson(pools, written);
    ASSERT_TRUE(written.isArray());
    EXPECT_EQ(1, written[0]["operationalState"].asInt());
    EXPECT_TRUE(written[0]["alerts"][0]["date"].isDouble());
    EXPECT_EQ(Json::Int64(2147483647), written[0]["alerts"][0]["rowid"].asInt64());

    // Reads into a new vector, so what is written next can only come from the JSON.
    std::vector<zarv::storage::VaultringStatus> read;
    zarv::json::vaultringStatusListFromJson(written, read);
    Json::Value again;
    zarv::json::toJson(read, again);
    // Comparing the JSON values covers the whole nested tree at once, for the members the writer
    // puts out.
    EXPECT_EQ(written, again);

    // A record that was never filled counts as not operational and is written with state 2. Its
    // empty lists still appear as arrays, so the members the reader requires are there.
    zarv::storage::VaultringStatus down;
    Json::Value empty;
    zarv::json::toJson(down, empty);
    EXPECT_EQ(2, empty["operationalState"].asInt());
    EXPECT_TRUE(empty["machines"].isArray() && empty["machines"].empty());
    EXPECT_TRUE(empty["alerts"].isArray());
}

// Null is treated as an empty list for a pool's machines, but not for the pool list of a reply,
// where it is an error.
TEST(StorageStatusJson, NullPoolListOfAReplyIsRefused) {
    zarv::storage::Status status;
    EXPECT_EQ("invalid vaultrings",
              outcome([&] { zarv::backup::parseStorageStatus(parse(R"({"vaultrings":null})"), status); }));
}

} // namespace
