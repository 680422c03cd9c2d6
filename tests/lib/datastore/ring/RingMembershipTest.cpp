/*
 * Tests how a machine's announced node list and its removal change the Machine, StorageNode and
 * StorageNodeHistory tables of a fresh ring database. A test stores rows through the fixture,
 * hands a list to StorageNodeStore or MachineStore, then compares the SQL rows with the
 * StorageNodeChanges the call filled in. The stores share the fixture's one session, so each step
 * sees what the one before it left. A refused announcement is expected to leave the tables as they
 * were, even though the change lists may already be filled.
 */
#include "RingTestSupport.h"

#include "datastore/ring/StorageNodeHistoryStore.h"

#include <algorithm>
#include <vector>

using zarv::MachineID;
using zarv::data::Machine;
using zarv::data::MachineStore;
using zarv::data::StorageNode;
using zarv::data::StorageNodeChanges;
using zarv::data::StorageNodeList;
using zarv::data::StorageNodeStore;

using namespace Poco::Data::Keywords;

namespace {

class RingMembershipTest : public zarv::test::RingFixture {
protected:
    void SetUp() override {
        // The base SetUp creates the tables, so it has to run before the machine row is added.
        RingFixture::SetUp();
        addMachine(machine(announcer));
    }

    // GUIDs of the machine's node rows, in row order.
    std::vector<std::string> nodesOf(const MachineID& id) {
        std::vector<std::string> guids;
        // Row order is insertion order here, so a test can compare the result with a plain list.
        session << "SELECT storageNodeGUID FROM StorageNode WHERE machineVRGUID = ? ORDER BY rowid", bind(id),
            into(guids), now;
        return guids;
    }

    int historyRows() { return count("SELECT COUNT(*) FROM StorageNodeHistory"); }

    const MachineID announcer = newMachineID();
};

TEST_F(RingMembershipTest, AnEmptyListRemovesEveryNodeWithItsHistory) {
    addNode(node("a", announcer));
    addNode(node("b", announcer));
    // The machine is Online by default, so this first recording opens one history row for each of
    // its two nodes. Without it the later check for zero history rows would pass without proving
    // anything.
    ASSERT_TRUE(zarv::data::StorageNodeHistoryStore(&session).recordAvailability(100, 0));
    ASSERT_EQ(2, historyRows());

    StorageNodeChanges changes;
    // An entry already in the list must survive, which shows that the call appends to the caller's
    // lists and does not clear them.
    changes.removedNodes.push_back("earlier");
    StorageNodeStore store(&session);
    ASSERT_TRUE(store.updateStorageNodesForMachine(announcer, {}, changes)) << store.getLastError();
    EXPECT_TRUE(nodesOf(announcer).empty());
    EXPECT_EQ(0, historyRows());
    EXPECT_EQ((std::vector<std::string>{"earlier", "a", "b"}), changes.removedNodes);
}

TEST_F(RingMembershipTest, ReceivedNodesAreClassifiedAndWritten) {
    // One row per kind of status change. The expected list depends on the stored and the received
    // status together: 3 to 0 is listed as usable, while 1 to 1 is in no list.
    struct Case {
        const char* guid;
        int stored; // -1: not stored
        int received;
        const char* listedIn; // "usable", "unusable" or ""
    };
    const Case cases[] = {
        {"became-unusable", 0, 3, "unusable"},
        {"became-usable", 3, 0, "usable"},
        {"unchanged", 1, 1, ""},
        {"new-excluded", -1, 1, ""},
        {"new-usable", -1, 0, "usable"},
    };
    StorageNodeList received;
    for (const Case& c : cases) {
        // A case with -1 gets no row beforehand, so the store meets its GUID as a new node. With
        // status 1 such a node is written but listed nowhere; with status 0 it is listed as
        // usable.
        if (c.stored >= 0) {
            addNode(node(c.guid, announcer, c.stored));
        }
        StorageNode n = node(c.guid, announcer, c.received);
        // The new name shows that a row is rewritten even when its status stays the same, as in
        // the "unchanged" case, where the status alone could not tell.
        n.name = std::string("renamed ") + c.guid;
        received.push_back(n);
    }
    StorageNodeChanges changes;
    StorageNodeStore store(&session);
    ASSERT_TRUE(store.updateStorageNodesForMachine(announcer, received, changes)) << store.getLastError();
    for (const Case& c : cases) {
        const std::string listed = std::string(c.listedIn);
        auto in = [&](const std::vector<std::string>& list) {
            return std::find(list.begin(), list.end(), c.guid) != list.end();
        };
        EXPECT_EQ(listed == "usable", in(changes.usableNodes)) << c.guid;
        EXPECT_EQ(listed == "unusable", in(changes.unusableNodes)) << c.guid;
        // Each stored node is also in the received list, so none of them may count as removed.
        EXPECT_FALSE(in(changes.removedNodes)) << c.guid;
        EXPECT_EQ(c.received, statusOf(c.guid)) << c.guid;
        StorageNode read;
        ASSERT_TRUE(store.getStorageNode(c.guid, read));
        EXPECT_EQ(std::string("renamed ") + c.guid, read.name);
    }
}

// The second "twice" makes the call fail and the tables keep their old content: "stored" is still
// there and "twice" is not. The lists still describe the attempted change, with "twice" entered
// once per record, so a caller has to look at the return value before acting on them.
TEST_F(RingMembershipTest, ARepeatedNewGuidChangesNothingButKeepsTheLists) {
    addNode(node("stored", announcer, 0));
    StorageNodeChanges changes;
    StorageNodeStore store(&session);
    EXPECT_FALSE(store.updateStorageNodesForMachine(
        announcer, {node("twice", announcer, 0), node("twice", announcer, 0)}, changes));
    EXPECT_EQ(std::vector<std::string>{"stored"}, nodesOf(announcer));
    EXPECT_EQ((std::vector<std::string>{"twice", "twice"}), changes.usableNodes);
    EXPECT_EQ(std::vector<std::string>{"stored"}, changes.removedNodes);
}

// The machine row and its nodes are written as one unit: the repeated GUID also takes back the row
// of the new machine.
TEST_F(RingMembershipTest, ANewMachineWithARepeatedGuidLeavesNoRow) {
    const MachineID newcomer = newMachineID();
    StorageNodeChanges changes;
    MachineStore store(&session);
    EXPECT_FALSE(store.updateMachineAndNodes(newcomer, machine(newcomer),
                                             {node("twice", newcomer), node("twice", newcomer)}, changes));
    Machine read;
    // Looking up an unknown machine succeeds; its absence shows in isValid, not in the return
    // value.
    ASSERT_TRUE(store.getMachine(newcomer, read));
    EXPECT_FALSE(read.isValid);
    EXPECT_TRUE(nodesOf(newcomer).empty());

    // The same store and session accept a correct list afterwards, so the failed call leaves no
    // transaction open behind it.
    ASSERT_TRUE(store.updateMachineAndNodes(newcomer, machine(newcomer), {node("n", newcomer)}, changes));
    ASSERT_TRUE(store.getMachine(newcomer, read));
    EXPECT_TRUE(read.isValid);
    EXPECT_EQ(std::vector<std::string>{"n"}, nodesOf(newcomer));
}

TEST_F(RingMembershipTest, RemovingAMachineTakesItsNodesAndTheirHistory) {
    addNode(node("a", announcer));
    // This node belongs to another machine, so it must outlive the removal. It is the one row the
    // final node count finds.
    addNode(node("kept", newMachineID()));
    ASSERT_TRUE(zarv::data::StorageNodeHistoryStore(&session).recordAvailability(100, 0));
    MachineStore store(&session);
    ASSERT_TRUE(store.removeMachine(announcer)) << store.getLastError();
    Machine read;
    ASSERT_TRUE(store.getMachine(announcer, read));
    EXPECT_FALSE(read.isValid);
    EXPECT_TRUE(nodesOf(announcer).empty());
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM StorageNodeHistory WHERE storageNodeGUID = 'a'"));
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM StorageNode"));
}

TEST_F(RingMembershipTest, AMachineCanOnlyAnnounceItsOwnNodes) {
    // The fixture's SetUp stored this same id under "MachineID" in KeyValue, which makes it the
    // local machine for the ring database.
    const MachineID self = zarv::getMachineID();
    addNode(node("mine", self, 0));
    StorageNodeChanges changes;
    StorageNodeStore store(&session);
    // A record naming another machine is stored as the announcer's.
    ASSERT_TRUE(store.updateStorageNodesForMachine(announcer, {node("claimed", self)}, changes));
    EXPECT_EQ(std::vector<std::string>{"claimed"}, nodesOf(announcer));
    // A GUID this machine holds is not the announcer's to rewrite.
    StorageNode hijack = node("mine", announcer, 3);
    hijack.databaseFilePath = "/elsewhere.db";
    // "claimed" is acceptable by itself, but the foreign GUID beside it makes the whole call fail.
    // "mine" keeps its owner and its status 0 instead of the received 3.
    EXPECT_FALSE(store.updateStorageNodesForMachine(announcer, {node("claimed", announcer), hijack}, changes));
    EXPECT_EQ(std::vector<std::string>{"mine"}, nodesOf(self));
    EXPECT_EQ(0, statusOf("mine"));
    EXPECT_EQ(std::vector<std::string>{"claimed"}, nodesOf(announcer));
}

} // namespace
