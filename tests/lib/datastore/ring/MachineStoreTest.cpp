/*
 * Tests MachineStore: neighbour lookups on the ring, the upgrade of old Machine tables and changes
 * to a machine's status, sync state, certificate and record. Neighbours are chosen among online
 * machines by ring position, with a wrap at both ends. The fixture tests start with a current
 * schema, while the upgrade tests open their own session, build a version 1 table and then call
 * initialize. Status changes also reach the storage nodes of a machine, so some tests check both
 * tables.
 */
#include "RingTestSupport.h"

#include "datastore/SchemaVersion.h"

#include <vector>

using zarv::DHTID;
using zarv::MachineID;
using zarv::data::Machine;
using zarv::data::MachineList;
using zarv::data::MachineStore;
using zarv::data::StorageNode;

using namespace Poco::Data::Keywords;

namespace {

class MachineStoreTest : public zarv::test::RingFixture {
protected:
    // Repeats one hex digit 40 times to fill an id, so positions sort as their digits do: 2 comes
    // before 5, and 5 before 8.
    static DHTID at(char digit) { return DHTID(std::string(40, digit)); }

    Machine addAt(char digit, Machine::StatusType status = Machine::Online) {
        Machine m = machine(newMachineID(), status);
        m.machineDHT_ID = at(digit);
        addMachine(m);
        return m;
    }

    // Online machines A < B < C on the ring.
    std::vector<Machine> addRing() { return {addAt('2'), addAt('5'), addAt('8')}; }

    MachineID predecessor(const MachineID& id) {
        // Starts with a random id so that a lookup that writes nothing can't pass for one that
        // found no neighbour, where the result has to be null.
        MachineID result(zarv::createRandomUuidString());
        EXPECT_TRUE(MachineStore(&session).getPredecessor(id, result));
        return result;
    }

    MachineID predecessorOf(const DHTID& position) {
        MachineID result(zarv::createRandomUuidString());
        EXPECT_TRUE(MachineStore(&session).getPredecessorOfPosition(position, result));
        return result;
    }

    Machine successor(const Machine& reference) {
        Machine result;
        EXPECT_TRUE(MachineStore(&session).getSuccessor(reference, result));
        return result;
    }

    // Joins status, sync status and protocol version into one text, so that "2,0,1" means online,
    // sync status 0 and protocol version 1. In SQL a NULL in one of the columns would make the
    // whole text NULL.
    std::string machineColumns(const MachineID& id) {
        std::string columns;
        session << "SELECT status || ',' || syncStatus || ',' || protocolVersion FROM Machine WHERE machineVRGUID = ?",
            bind(id), into(columns), now;
        return columns;
    }
};

TEST_F(MachineStoreTest, NeighboursWrapAroundTheRing) {
    const std::vector<Machine> ring = addRing();
    const Machine& a = ring[0];
    const Machine& b = ring[1];
    const Machine& c = ring[2];

    EXPECT_EQ(c.machineVRGUID, predecessor(a.machineVRGUID));
    EXPECT_EQ(a.machineVRGUID, predecessor(b.machineVRGUID));
    EXPECT_EQ(a.machineVRGUID, successor(c).machineVRGUID);
    EXPECT_EQ(c.machineVRGUID, successor(b).machineVRGUID);
    EXPECT_TRUE(successor(b).isValid);
    // Position 1 lies before all three machines, so the search wraps round to C at 8.
    EXPECT_EQ(c.machineVRGUID, predecessorOf(at('1')));
    // A machine exactly at the position is not its own predecessor: the comparison is strict, and
    // B's position gives A.
    EXPECT_EQ(a.machineVRGUID, predecessorOf(b.machineDHT_ID));
    // An id without a row is no error; the answer is then the last online machine on the ring.
    EXPECT_EQ(c.machineVRGUID, predecessor(newMachineID())); // unknown reference

    MachineList online;
    ASSERT_TRUE(MachineStore(&session).getOnlineMachines(online));
    ASSERT_EQ(3u, online.size());
    EXPECT_EQ(b.machineVRGUID, online[1].machineVRGUID);
}

TEST_F(MachineStoreTest, AnOfflineMachineHasNeighboursButIsNeverOne) {
    const std::vector<Machine> ring = addRing();
    // Sits at 6, between B and C. Its own lookups work from that position, but B and C still see
    // each other as direct neighbours, so going offline closes the gap in the ring.
    const Machine offline = addAt('6', Machine::Offline);
    EXPECT_EQ(ring[1].machineVRGUID, predecessor(offline.machineVRGUID));
    EXPECT_EQ(ring[2].machineVRGUID, successor(offline).machineVRGUID);
    EXPECT_EQ(ring[1].machineVRGUID, predecessor(ring[2].machineVRGUID));
    EXPECT_EQ(ring[2].machineVRGUID, successor(ring[1]).machineVRGUID);
}

TEST_F(MachineStoreTest, WithNoMachineOnlineNeighboursAreNullAndTheResultTrue) {
    addMachine(machine(newMachineID(), Machine::Offline));
    EXPECT_TRUE(predecessor(newMachineID()).isNull());
    EXPECT_TRUE(predecessorOf(DHTID(std::string(40, 'a'))).isNull());
    // For the successor, absence shows in isValid while the call itself returns true. Callers have
    // to check the record and not only the result.
    EXPECT_FALSE(successor(machine(newMachineID())).isValid);
}

TEST(MachineUpgrade, VersionOneRowsGetTheirRingPositionsAndProtocolVersions) {
    Poco::Data::Session session(zarv::data::kPooledSqliteConnector, zarv::test::testDatabasePath());
    ASSERT_TRUE(zarv::data::createSchemaVersionTable(session));
    MachineStore store(&session);
    // Creates the table in its first layout, with four columns. The inserts below name no columns
    // and so must run before initialize adds more.
    store.createSchema("Machine");
    ASSERT_TRUE(zarv::data::setSchemaVersion(1, "Machine", session));
    const MachineID self = zarv::getMachineID();
    const MachineID withNull(zarv::createRandomUuidString());
    const MachineID withWrong(zarv::createRandomUuidString());
    std::string wrong(40, 'e');
    session << "INSERT INTO Machine VALUES (?, NULL, 'a', 2)", bind(withNull), now;
    // A position that is present but doesn't match the machine id. The upgrade has to replace it
    // as well, not just fill in the NULL ones.
    session << "INSERT INTO Machine VALUES (?, ?, 'b', 1)", bind(withWrong), bind(wrong), now;
    session << "INSERT INTO Machine VALUES (?, NULL, 'self', 2)", bind(self), now;

    ASSERT_TRUE(store.initialize()) << store.getLastError();
    for (const MachineID& id : {withNull, withWrong, self}) {
        Machine read;
        ASSERT_TRUE(store.getMachine(id, read));
        EXPECT_EQ(zarv::makeDHTID(id), read.machineDHT_ID);
        // Only this machine is known to speak version 2 after the upgrade; the others count as
        // version 1.
        EXPECT_EQ(id == self ? 2 : 1, read.protocolVersion);
        EXPECT_EQ(0, read.syncStatus);
    }
    Machine later;
    later.machineVRGUID = MachineID(zarv::createRandomUuidString());
    later.machineDHT_ID = zarv::makeDHTID(later.machineVRGUID);
    later.hostname = "later";
    // The protocol version is left unset to show that a machine added after the upgrade also reads
    // as 1.
    ASSERT_TRUE(store.addMachine(later));
    Machine read;
    ASSERT_TRUE(store.getMachine(later.machineVRGUID, read));
    EXPECT_EQ(1, read.protocolVersion);
}

TEST(MachineUpgrade, AnEmptyVersionOneTableStaysEmpty) {
    Poco::Data::Session session(zarv::data::kPooledSqliteConnector, zarv::test::testDatabasePath());
    ASSERT_TRUE(zarv::data::createSchemaVersionTable(session));
    MachineStore store(&session);
    store.createSchema("Machine");
    ASSERT_TRUE(zarv::data::setSchemaVersion(1, "Machine", session));
    ASSERT_TRUE(store.initialize()) << store.getLastError();
    std::int32_t count = -1;
    ASSERT_TRUE(store.getMachineCount(count));
    EXPECT_EQ(0, count);
    // The version moves up to 5 even though there are no rows to convert, so the upgrade steps
    // don't run again at the next start.
    EXPECT_EQ(5, zarv::data::getSchemaVersion("Machine", session));
}

TEST_F(MachineStoreTest, GoingOfflineTakesTheNodesOfflineAndComingBackLeavesThem) {
    const MachineID remote = newMachineID();
    addMachine(machine(remote));
    // The nodes start with different statuses, 0 and 1, and both must end at 3. Coming back online
    // changes only the machine's row, so the nodes stay at 3 until something else updates them.
    addNode(node("n1", remote, 0));
    addNode(node("n2", remote, 1));
    MachineStore store(&session);
    ASSERT_TRUE(store.setMachineStatus(remote, Machine::Offline));
    ASSERT_TRUE(store.setMachineStatus(remote, Machine::Online));
    EXPECT_EQ(3, statusOf("n1"));
    EXPECT_EQ(3, statusOf("n2"));
    EXPECT_EQ("2,0,1", machineColumns(remote));
}

TEST_F(MachineStoreTest, ResettingLeavesOnlyThisMachineOnlineAndOthersNodesOffline) {
    MachineStore store(&session);
    ASSERT_TRUE(store.addLocalMachine()) << store.getLastError();
    const MachineID remote = newMachineID();
    addMachine(machine(remote));
    // Both machines get a sync status other than 0, so that the zeros below can only come from the
    // reset.
    ASSERT_TRUE(store.setSyncStatus(remote, Machine::DHTSyncStatus(3)));
    ASSERT_TRUE(store.setSyncStatus(zarv::getMachineID(), Machine::DHTSyncStatus(3)));
    addNode(node("own", zarv::getMachineID(), 1));
    addNode(node("theirs", remote, 0));

    ASSERT_TRUE(store.resetMachineStates());
    EXPECT_EQ("2,0,2", machineColumns(zarv::getMachineID()));
    EXPECT_EQ("1,0,1", machineColumns(remote));
    // The node of this machine keeps its status of 1, while the remote one goes from 0 to 3 along
    // with its machine.
    EXPECT_EQ(1, statusOf("own"));
    EXPECT_EQ(3, statusOf("theirs"));
    MachineList toSync;
    ASSERT_TRUE(store.getMachinesToSync(toSync));
    // After the reset the remote machine is offline, so this machine is the only one left to
    // synchronise.
    ASSERT_EQ(1u, toSync.size());
    EXPECT_EQ(zarv::getMachineID(), toSync[0].machineVRGUID);
}

TEST_F(MachineStoreTest, UpdatesKeepTheSyncStatusAndInsertsStoreTheRecords) {
    Machine m = machine(newMachineID());
    m.syncStatus = Machine::DHTSyncStatus(4);
    addMachine(m);
    EXPECT_EQ("2,4,1", machineColumns(m.machineVRGUID));
    // The record asks for a different sync status, but updateMachine leaves the stored 4 as it is
    // and writes the other fields. To change it, setSyncStatus has to be used.
    m.syncStatus = Machine::NotSynchronised;
    m.status = Machine::Offline;
    m.protocolVersion = 7;
    m.hostname = "renamed";
    MachineStore store(&session);
    ASSERT_TRUE(store.updateMachine(m.machineVRGUID, m));
    EXPECT_EQ("1,4,7", machineColumns(m.machineVRGUID));
    Machine read;
    ASSERT_TRUE(store.getMachine(m.machineVRGUID, read));
    EXPECT_EQ("renamed", read.hostname);
}

TEST_F(MachineStoreTest, TheCertificateReadsEmptyUntilSet) {
    const MachineID id = newMachineID();
    addMachine(machine(id));
    MachineStore store(&session);
    // Has content beforehand to show that a machine without a certificate gets an empty text
    // written, with a true result.
    std::string certificate = "untouched";
    ASSERT_TRUE(store.getCertificate(id, certificate));
    EXPECT_EQ("", certificate);
    ASSERT_TRUE(store.setCertificate(id, "PEM"));
    ASSERT_TRUE(store.getCertificate(id, certificate));
    EXPECT_EQ("PEM", certificate);
}

TEST_F(MachineStoreTest, ThisMachinesRowIsAddedOnce) {
    MachineStore store(&session);
    ASSERT_TRUE(store.addLocalMachine()) << store.getLastError();
    Machine local;
    ASSERT_TRUE(store.getLocalMachine(local));
    EXPECT_TRUE(local.isValid);
    EXPECT_EQ(zarv::makeDHTID(zarv::getMachineID()), local.machineDHT_ID);
    EXPECT_EQ(zarv::getHostName(), local.hostname);
    EXPECT_EQ(Machine::Online, local.status);
    EXPECT_EQ(2, local.protocolVersion);
    // The constant is text while the record's field is a number, so both are checked and have to
    // be changed together.
    EXPECT_EQ("2", zarv::data::kMachineProtocolVersion);
    // A second add fails with an error text instead of being ignored, so code that may run twice
    // has to look for the row first.
    EXPECT_FALSE(store.addLocalMachine());
    EXPECT_FALSE(store.getLastError().empty());
}

} // namespace
