#pragma once

// Shared by the ring-database tests (header only: every .cpp of this folder
// is a test program of its own): the catalog tests' process setting, a fresh
// ring database or storage node data database per test on a plain
// connection (the ring one with this machine's id in KeyValue), node and
// machine records, and chunk ids.

#include "CatalogTestProcess.h"
#include "datastore/KeyValueStore.h"
#include "datastore/VRSessionPool.h"
#include "datastore/ring/Machine.h"
#include "datastore/ring/MachineStore.h"
#include "datastore/ring/StorageNodeStore.h"
#include "sqliteutils/SqliteConnector.h"

#include <Poco/Data/Session.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace zarv::test {

using namespace Poco::Data::Keywords;

// The n-th test chunk id: 40 hex digits, ordered as n.
inline DHTID chunkID(unsigned n) {
    char text[DHTID::kTextLength + 1];
    std::snprintf(text, sizeof text, "%040x", n);
    return DHTID(std::string(text));
}

// A database file of the test's own on a plain connection.
class DatabaseFixture : public ::testing::Test {
protected:
    DatabaseFixture() : session(data::kPooledSqliteConnector, testDatabasePath()) {}

    int count(const std::string& sql) {
        int rows = -1;
        session << sql, into(rows), now;
        return rows;
    }

    static MachineID newMachineID() { return MachineID(createRandomUuidString()); }

    Poco::Data::Session session;
};

// A storage node's data database.
class NodeDataFixture : public DatabaseFixture {
protected:
    void SetUp() override { ASSERT_TRUE(data::createDataStorageTables(session)); }
};

class RingFixture : public DatabaseFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(data::createP2PDHTTables(session));
        ASSERT_TRUE(data::KeyValueStore(&session).setValue("MachineID", getMachineID().toString(), false));
    }

    static data::StorageNode node(const std::string& guid, const MachineID& machine, std::int32_t status = 0,
                                  data::StorageNode::StorageNodeType type = data::StorageNode::DataNode) {
        data::StorageNode n;
        n.storageNodeGUID = guid;
        n.machineVRGUID = machine;
        n.user = UserID("00000002-0002-0002-0002-000000000002");
        n.name = "node " + guid;
        n.databaseFilePath = "/nowhere/" + guid + ".db";
        n.type = type;
        n.status = status;
        n.capacity = 10;
        return n;
    }

    void addNode(const data::StorageNode& n) {
        data::StorageNodeStore nodes(&session);
        ASSERT_TRUE(nodes.addStorageNode(n)) << nodes.getLastError();
    }

    static data::Machine machine(const MachineID& id, data::Machine::StatusType status = data::Machine::Online) {
        data::Machine m;
        m.machineVRGUID = id;
        m.machineDHT_ID = makeDHTID(id);
        m.hostname = "host-" + id.toString().substr(0, 8);
        m.status = status;
        return m;
    }

    void addMachine(const data::Machine& m) {
        data::MachineStore machines(&session);
        ASSERT_TRUE(machines.addMachine(m)) << machines.getLastError();
    }

    std::int32_t statusOf(const std::string& guid) {
        std::int32_t status = -1;
        session << "SELECT status FROM StorageNode WHERE storageNodeGUID = ?", bind(guid), into(status), now;
        return status;
    }
};

} // namespace zarv::test
