/*
 * Keeps the table of storage nodes, the places where machines of the ring store data and metadata,
 * and answers which of them can be used. Status steers most queries: 0 is usable, 1 excluded and 3
 * offline, and lastAttachedStatus remembers what to return to after an outage. Reads run under
 * runCatching and turn exceptions into false with the last error set, while larger changes run in
 * one transaction whose steps are the public methods themselves. Deleting a node also clears its
 * rows in the chunk and history stores. The metadata node's path is corrected once per database,
 * before nodes are looked up by GUID.
 */
#include "datastore/ring/StorageNodeStore.h"

#include "datastore/KeyValueStore.h"
#include "datastore/SchemaVersion.h"
#include "datastore/StoreOperation.h"
#include "datastore/ring/DataStorageDBConnectionMgr.h"
#include "datastore/ring/LocalDataStore.h"
#include "datastore/ring/ProducedDataLocationStore.h"
#include "datastore/ring/RingDatabaseFiles.h"
#include "datastore/ring/StorageNodeHistoryStore.h"
#include "utils/Folders.h"
#include "utils/Logging.h"
#include "utils/MachineIdentity.h"

#include <Poco/Data/Session.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <map>
#include <set>

using namespace Poco::Data::Keywords;

namespace zarv::data {

const std::string kStorageNodeColumns =
    "storageNodeGUID, machineVRGUID, user, name, databaseFilePath, type, status, descriptor, capacity, "
    "highWatermark, currentSize, deviceFreeSpace, deviceCapacity, isPrivate, isPortable, hasSpaceAvailable, "
    "avgResponseTime, volumeID";

namespace {

const std::string kTable = "StorageNode";
const std::string kSelect = "SELECT " + kStorageNodeColumns;
// Resolved by SQLite inside each statement, so it takes no parameter. Without a MachineID row it
// is NULL, and then neither = nor != matches any node.
const std::string kThisMachine = "(SELECT Value FROM KeyValue WHERE Key='MachineID')";
const std::string kMetaStorePathUpdated = "MetaStorePathUpdated";
// The user of every pool's metadata node.
const std::string kMetaStoreUser = "00000001-0001-0001-0001-000000000001";

const std::int32_t kDataType = StorageNode::DataNode;
const std::int32_t kMetaType = StorageNode::MetaStoreNode;

// The empty path is ruled out first, because Poco::File asserts that its path is not empty.
bool fileExists(const std::string& path) { return !path.empty() && Poco::File(path).exists(); }

} // namespace

StorageNodeStore::StorageNodeStore(Poco::Data::Session* session) : BaseStore(session) {}

void StorageNodeStore::getTableNames(std::vector<std::string>& names) { names.push_back(kTable); }

// Also serves as the hook for the one-time path correction. At schema version 0 there is no table
// to read the node from yet, so the correction is left out.
int StorageNodeStore::getLatestVersion(const std::string&) {
    if (getSchemaVersion(kTable, session()) != 0) {
        updateMetaStorePath();
    }
    return 5;
}

// Creates the columns of version 1 only; status, volumeID and the others that the queries need
// come from the steps of upgradeSchema. The foreign key asks for the machine's row to exist before
// its nodes, where SQLite enforces such keys.
void StorageNodeStore::createSchema(const std::string&) {
    session() << "CREATE TABLE IF NOT EXISTS StorageNode (storageNodeGUID TEXT NOT NULL, machineVRGUID TEXT NOT NULL, "
                 "user TEXT NOT NULL, name TEXT NOT NULL, databaseFilePath TEXT, type INT NOT NULL, descriptor TEXT, "
                 "capacity INT NOT NULL, highWatermark INT NOT NULL, currentSize INT NOT NULL, deviceFreeSpace INT "
                 "NOT NULL, deviceCapacity INT NOT NULL, isPrivate INT NOT NULL, isPortable INT NOT NULL, "
                 "avgResponseTime INT NOT NULL, UNIQUE(storageNodeGUID), FOREIGN KEY(machineVRGUID) REFERENCES "
                 "Machine(machineVRGUID))",
        now;
}

// Each step adds one column and relies on the steps before it. SQLite accepts a NOT NULL column on
// an existing table only with a non-NULL default, hence the defaults.
void StorageNodeStore::upgradeSchema(const std::string&, int version) {
    switch (version) {
    case 2:
        session() << "ALTER TABLE StorageNode ADD COLUMN hasSpaceAvailable INT NOT NULL DEFAULT 1", now;
        break;
    case 3:
        session() << "ALTER TABLE StorageNode ADD COLUMN volumeID TEXT", now;
        break;
    case 4:
        // Nodes stored before this step become usable.
        session() << "ALTER TABLE StorageNode ADD COLUMN status INT NOT NULL DEFAULT 0", now;
        break;
    case 5:
        // Restoring a node whose status was never saved therefore makes it usable.
        session() << "ALTER TABLE StorageNode ADD COLUMN lastAttachedStatus INT NOT NULL DEFAULT 0", now;
        break;
    default:
        break;
    }
}

bool StorageNodeStore::getLocalStorageNodes(StorageNodeList& nodes) {
    return runCatching(*this, [&] {
        appendRows(session(), kSelect + " FROM StorageNode WHERE machineVRGUID = " + kThisMachine, nodes);
    });
}

bool StorageNodeStore::getLocalUsableStorageNodes(StorageNodeList& nodes) {
    return runCatching(*this, [&] {
        appendRows(session(), kSelect + " FROM StorageNode WHERE status=0 AND machineVRGUID = " + kThisMachine, nodes);
    });
}

// Leaves out excluded nodes but keeps offline ones: status 3 passes the test <> 1. Callers that
// need a node they can write to now want the queries with status = 0.
bool StorageNodeStore::getLocalDataStorageNodes(StorageNodeList& nodes) {
    return runCatching(*this, [&] {
        appendRows(session(),
                   kSelect + " FROM StorageNode WHERE status <> 1 AND machineVRGUID = " + kThisMachine + " AND type = ?",
                   nodes, kDataType);
    });
}

bool StorageNodeStore::getLocalStorageNodesForUser(const UserID& user, StorageNodeList& nodes) {
    return runCatching(*this, [&] {
        appendRows(session(),
                   kSelect + " FROM StorageNode WHERE status <> 1 AND user = ? AND machineVRGUID = " + kThisMachine,
                   nodes, user);
    });
}

bool StorageNodeStore::getDataStorageNodes(StorageNodeList& nodes) {
    return runCatching(*this, [&] {
        appendRows(session(), kSelect + " FROM StorageNode WHERE type = ? AND status <> 1", nodes, kDataType);
    });
}

// Looks at status and space only, so private nodes of any user are included;
// getAvailableDataNodesForUser is the query that respects ownership.
bool StorageNodeStore::getDataStorageNodesWithSpace(StorageNodeList& nodes) {
    return runCatching(*this, [&] {
        appendRows(session(),
                   kSelect + " FROM StorageNode WHERE StorageNode.type = ? AND StorageNode.status = 0 AND "
                             "StorageNode.hasSpaceAvailable <> 0",
                   nodes, kDataType);
    });
}

// A private node is offered to its own user only, a shared one to everybody. The parentheses keep
// the OR from overriding the type, status and space conditions.
bool StorageNodeStore::getAvailableDataNodesForUser(const UserID& user, StorageNodeList& nodes) {
    return runCatching(*this, [&] {
        appendRows(session(),
                   kSelect + " FROM StorageNode WHERE StorageNode.type = ? AND StorageNode.status = 0 AND "
                             "hasSpaceAvailable = 1 AND (isPrivate = 0 OR user = ?)",
                   nodes, kDataType, user);
    });
}

// The one data-node query without a status test: excluded and offline nodes are listed too.
bool StorageNodeStore::getAllDataStorageNodes(StorageNodeList& nodes) {
    return runCatching(*this, [&] {
        appendRows(session(), kSelect + " FROM StorageNode WHERE StorageNode.type = ?", nodes, kDataType);
    });
}

bool StorageNodeStore::getMetaStoreNodes(StorageNodeList& nodes) {
    return runCatching(*this, [&] {
        appendRows(session(), kSelect + " FROM StorageNode WHERE status <> 1 AND type = ?", nodes, kMetaType);
    });
}

bool StorageNodeStore::getUsableMetaStoreNodes(StorageNodeList& nodes) {
    return runCatching(*this, [&] {
        appendRows(session(), kSelect + " FROM StorageNode WHERE StorageNode.type = ? AND StorageNode.status=0", nodes,
                   kMetaType);
    });
}

bool StorageNodeStore::getExcludedStorageNodes(StorageNodeList& nodes) {
    return runCatching(*this, [&] { appendRows(session(), kSelect + " FROM StorageNode WHERE status = 1", nodes); });
}

// Lets exceptions through, unlike the public queries, so each caller has to wrap it in runCatching
// or a transaction.
void StorageNodeStore::appendMachineNodes(const MachineID& machine, StorageNodeList& nodes) {
    appendRows(session(), kSelect + " FROM StorageNode WHERE machineVRGUID = ?", nodes, machine);
}

// Does not correct the path first as getStorageNode does, because updateMetaStorePath itself calls
// this method.
bool StorageNodeStore::getLocalMetaStoreNode(StorageNode& node) {
    return runCatching(*this, [&] {
        selectRow(session(),
                  kSelect + " FROM StorageNode WHERE type = ? AND machineVRGUID = " + kThisMachine + " LIMIT 1", node,
                  kMetaType);
    });
}

// The correction runs before the read, so that the record returned already has the new path.
bool StorageNodeStore::getStorageNode(const std::string& storageNodeGUID, StorageNode& node) {
    updateMetaStorePath();
    return runCatching(*this, [&] {
        selectRow(session(), kSelect + " FROM StorageNode WHERE storageNodeGUID = ?", node, storageNodeGUID);
    });
}

bool StorageNodeStore::getDataStorageNodeGUIDs(std::vector<std::string>& guids) {
    return runCatching(*this, [&] {
        appendRows(session(), "SELECT storageNodeGUID FROM StorageNode WHERE type = ? AND status <> 1", guids,
                   kDataType);
    });
}

bool StorageNodeStore::getStorageNodeCount(StorageNode::StorageNodeType type, std::int32_t& count) {
    try {
        // The column holds the enum's number, so it is bound as a plain integer.
        const std::int32_t typeNumber = type;
        session() << "SELECT COUNT(*) FROM StorageNode WHERE status <> 1 AND type = ?", bind(typeNumber), into(count),
            now;
        return true;
    } catch (const Poco::Exception& e) {
        logTrace("StorageNodeStore::getStorageNodeCount: Exception!!");
        setLastError(e);
        return false;
    }
}

namespace {

// One statement with the node's GUID as its only parameter.
template <class Value>
bool updateOne(BaseStore& store, Poco::Data::Session& session, const std::string& sql, const Value& value) {
    // Value is a template parameter because markMachineNodesOffline passes a machine ID instead of
    // a node GUID. A key that matches no row is no error and gives true.
    return runCatching(store, [&] { session << sql, bind(value), now; });
}

} // namespace

bool StorageNodeStore::excludeStorageNode(const std::string& storageNodeGUID) {
    return updateOne(*this, session(), "UPDATE StorageNode SET status = 1 WHERE storageNodeGUID = ?", storageNodeGUID);
}

bool StorageNodeStore::includeStorageNode(const std::string& storageNodeGUID) {
    return updateOne(*this, session(), "UPDATE StorageNode SET status = 0 WHERE storageNodeGUID = ?", storageNodeGUID);
}

// SQLite evaluates both right-hand sides on the old row, so the status from before the change is
// saved. An excluded node goes from 1 to 3 with 1 saved, and restoreStatus brings back 1, not 0.
bool StorageNodeStore::markOffline(const std::string& storageNodeGUID) {
    return updateOne(*this, session(),
                     "UPDATE StorageNode SET lastAttachedStatus = status, status = 3 WHERE storageNodeGUID = ?",
                     storageNodeGUID);
}

bool StorageNodeStore::restoreStatus(const std::string& storageNodeGUID) {
    return updateOne(*this, session(), "UPDATE StorageNode SET status = lastAttachedStatus WHERE storageNodeGUID = ?",
                     storageNodeGUID);
}

// Takes the node out of the two queries that look for space; its status is not touched, so it
// remains readable through the others. In this class the flag returns to true only through a
// whole-record update.
bool StorageNodeStore::markNoSpaceAvailable(const std::string& storageNodeGUID) {
    return runCatching(*this, [&] {
        session() << "UPDATE StorageNode SET hasSpaceAvailable = ? WHERE storageNodeGUID = ?", bind(false),
            bind(storageNodeGUID), now;
    });
}

// Does not save the old status, so lastAttachedStatus keeps its earlier value. The nodes' next
// status comes with the list their machine announces, through updateStorageNodesForMachine.
bool StorageNodeStore::markMachineNodesOffline(const MachineID& machine) {
    return updateOne(*this, session(), "UPDATE StorageNode SET status = 3 WHERE machineVRGUID = ?", machine);
}

bool StorageNodeStore::markLocalNodesOffline() {
    return runCatching(*this, [&] {
        session() << "UPDATE StorageNode SET lastAttachedStatus=status, status = 3 WHERE machineVRGUID = " +
                         kThisMachine,
            now;
    });
}

// Undoes markLocalNodesOffline for all nodes of this machine at once, each going back to its own
// saved status.
bool StorageNodeStore::restoreLocalNodesStatus() {
    return runCatching(*this, [&] {
        session() << "UPDATE StorageNode SET status = lastAttachedStatus WHERE machineVRGUID = " + kThisMachine, now;
    });
}

bool StorageNodeStore::markRemoteNodesOffline() {
    return runCatching(*this, [&] {
        session() << "UPDATE StorageNode SET status = 3 WHERE machineVRGUID != " + kThisMachine, now;
    });
}

// A GUID already in the table breaks the UNIQUE constraint, and the call returns false with the
// last error set.
bool StorageNodeStore::addStorageNode(const StorageNode& node) {
    return runInTransaction(*this, session(), [&] {
        session() << "INSERT INTO StorageNode (" + kStorageNodeColumns +
                         ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ",
            bind(node), now;
    });
}

// The row is found by the GUID argument and then takes the record's GUID, so the two may differ to
// rename a node. Every record column is overwritten, status included, so the caller should start
// from a complete record.
bool StorageNodeStore::updateStorageNode(const std::string& storageNodeGUID, const StorageNode& node) {
    return runInTransaction(*this, session(), [&] {
        session() << "UPDATE StorageNode SET storageNodeGUID = ?, machineVRGUID = ?, user = ?, name = ?, "
                     "databaseFilePath = ?, type = ?, status = ?, descriptor = ?, capacity = ?, highWatermark = ?, "
                     "currentSize = ?, deviceFreeSpace = ?, deviceCapacity = ?, isPrivate = ?, isPortable = ?, "
                     "hasSpaceAvailable = ?, avgResponseTime = ?, volumeID = ? WHERE storageNodeGUID = ?",
            bind(node), bind(storageNodeGUID), now;
    });
}

// A new path also makes the node usable, whatever its status was before, excluded included.
bool StorageNodeStore::updateStorageNodePath(const std::string& storageNodeGUID, const std::string& path) {
    return runInTransaction(*this, session(), [&] {
        session() << "UPDATE StorageNode SET databaseFilePath = ?, status = 0 WHERE storageNodeGUID = ?",
            bind(dbText(path)), bind(storageNodeGUID), now;
    });
}

// `update` is a statement up to the end of its SET list, without WHERE or parameters, since the
// condition and its single placeholder are appended here. Count and update share one transaction
// and one condition, so they speak of the same rows. No node on the volume is a success with
// `found` false.
bool StorageNodeStore::setVolumeStatus(const std::string& volumeID, const std::string& update, bool& found) {
    found = false;
    return runInTransaction(*this, session(), [&] {
        const std::string onVolume = " WHERE machineVRGUID = " + kThisMachine + " AND volumeID = ?";
        std::int32_t count = 0;
        session() << "SELECT COUNT(1) FROM StorageNode" + onVolume, bind(volumeID), into(count), now;
        if (count > 0) {
            // Set before the update runs, so `found` can be true while the call returns false.
            found = true;
            session() << update + onVolume, bind(volumeID), now;
        }
    });
}

bool StorageNodeStore::volumeAttached(const std::string& volumeID, bool& found) {
    return setVolumeStatus(volumeID, "UPDATE StorageNode SET status=lastAttachedStatus", found);
}

// Counterpart of volumeAttached: for an excluded node, detaching saves 1 and sets 3, and attaching
// sets 1 again.
bool StorageNodeStore::volumeDetached(const std::string& volumeID, bool& found) {
    return setVolumeStatus(volumeID, "UPDATE StorageNode SET lastAttachedStatus=status, status=3", found);
}

// Registers the node first and then opens its database, for which the session call needs the
// filled-in record. Each call makes a new GUID, so a second call adds a second node instead of
// replacing the first.
bool StorageNodeStore::addMetaStoreNode(const VaultRingID& vaultringID) {
    try {
        StorageNode node;
        node.storageNodeGUID = createRandomUuidString();
        node.machineVRGUID = getMachineID();
        node.user = UserID(kMetaStoreUser);
        node.name = "MetaStore";
        node.databaseFilePath = metaStoreDatabasePath(vaultringID);
        node.descriptor = "storage for metadata nodes";
        node.type = StorageNode::MetaStoreNode;
        node.capacity = 50;
        node.currentSize = 0;
        node.isPrivate = true;
        node.isPortable = false;
        if (!addStorageNode(node)) {
            return false;
        }
        // The row has been written by now; if the database does not connect, the result is false
        // but the row is not removed here.
        return getDataStorageSession(vaultringID, node, true).isConnected();
    } catch (const Poco::Exception& e) {
        setLastError(e);
        return false;
    }
}

// Handles a data folder that has moved: if the stored file is gone but a file of the same name
// lies in the current data folder, the record is pointed there. For example, /old/ring.db becomes
// /new/ring.db when /new is the data path. The KeyValue flag makes this a single attempt, and
// later calls cost one key read.
void StorageNodeStore::updateMetaStorePath() {
    try {
        KeyValueStore keyValues(_session);
        std::string updated;
        keyValues.getValue(kMetaStorePathUpdated, updated, "");
        if (!updated.empty()) {
            return;
        }
        StorageNode node;
        getLocalMetaStoreNode(node);
        // Only a metadata node of this very machine is touched, and only if its stored file does
        // not exist, so a working path is never replaced.
        if (node.isNodeValid && node.type == StorageNode::MetaStoreNode && node.machineVRGUID == getMachineID() &&
            !fileExists(node.databaseFilePath)) {
            std::string candidate;
            joinPath(candidate, getDataPath(), Poco::Path(node.databaseFilePath).getFileName());
            if (fileExists(candidate)) {
                node.databaseFilePath = Poco::Path(candidate).toString();
                updateStorageNode(node.storageNodeGUID, node);
            }
        }
        // Set also when nothing had to be changed or no file was found. An exception on the way
        // skips it, and the next call tries again.
        keyValues.setValue(kMetaStorePathUpdated, "true", false);
    } catch (const Poco::Exception& e) {
        setLastError(e);
    }
}

// The body returns a bool because the other stores report failure by result, not by exception.
// They are built on the same session, so their deletes belong to this transaction, and && stops at
// the first that fails.
bool StorageNodeStore::deleteStorageNode(const std::string& storageNodeGUID) {
    return runInTransaction(*this, session(), [&] {
        session() << "DELETE FROM StorageNode WHERE storageNodeGUID = ?", bind(storageNodeGUID), now;
        // The node's chunk rows and history go with it; a failure stays in
        // the failing store's own last error.
        return LocalDataStore(_session).removeStorageNode(storageNodeGUID) &&
               ProducedDataLocationStore(_session).removeStorageNode(storageNodeGUID) &&
               StorageNodeHistoryStore(_session).deleteNodeHistory(storageNodeGUID);
    });
}

// Deletes node by node, since a single DELETE by machine would leave the nodes' chunk rows and
// history behind. The list is read in full before the first delete, and one failure fails the
// whole set.
bool StorageNodeStore::deleteMachineStorageNodes(const MachineID& machine) {
    return runInTransaction(*this, session(), [&] {
        StorageNodeList nodes;
        appendMachineNodes(machine, nodes);
        for (const StorageNode& node : nodes) {
            if (!deleteStorageNode(node.storageNodeGUID)) {
                return false;
            }
        }
        return true;
    });
}

// Compares the announced list with the stored one by GUID. With A, B and C stored at status 0, 0
// and 3, and B, C, D and E received at 3, 0, 0 and 1, A is removed, B becomes unusable, C and D
// usable, and E is inserted without being reported. An empty list removes all the machine's nodes.
// `changes` is filled before the write, so it holds only if the call returns true.
bool StorageNodeStore::updateStorageNodesForMachine(const MachineID& machine, const StorageNodeList& received,
                                                    StorageNodeChanges& changes) {
    const std::string machineText = machine.toString();
    logTracef("Updating storage nodes for machine %s.", machineText.c_str());
    StorageNodeList stored;
    // A failed read ends the call before anything is added to `changes`.
    if (!runCatching(*this, [&] { appendMachineNodes(machine, stored); })) {
        return false;
    }
    std::set<std::string> receivedGUIDs;
    for (const StorageNode& node : received) {
        receivedGUIDs.insert(node.storageNodeGUID);
    }
    // Points into `stored`, which must not grow or shrink while the map is in use.
    std::map<std::string, const StorageNode*> storedByGUID;
    std::vector<std::string> removals;
    for (const StorageNode& node : stored) {
        storedByGUID[node.storageNodeGUID] = &node;
        if (!receivedGUIDs.count(node.storageNodeGUID)) {
            removals.push_back(node.storageNodeGUID);
            changes.removedNodes.push_back(node.storageNodeGUID);
        }
    }
    StorageNodeList inserts;
    StorageNodeList updates;
    // Taken by value, as the machine ID is overwritten before the node is stored.
    for (StorageNode node : received) {
        // A machine announces only its own nodes.
        node.machineVRGUID = machine;
        auto known = storedByGUID.find(node.storageNodeGUID);
        // A GUID listed twice and not yet stored goes into `inserts` twice, and the second insert
        // then fails the whole update.
        if (known == storedByGUID.end()) {
            if (node.status == StorageNode::kUsable) {
                changes.usableNodes.push_back(node.storageNodeGUID);
            }
            inserts.push_back(node);
            continue;
        }
        // Only a changed status is reported, but the record is updated either way, as size, path
        // or other fields may differ.
        if (node.status != known->second->status) {
            (node.status == StorageNode::kUsable ? changes.usableNodes : changes.unusableNodes)
                .push_back(node.storageNodeGUID);
        }
        updates.push_back(node);
    }
    logTracef("Adding %d nodes, deleting %d, updating %d.", static_cast<int>(inserts.size()),
              static_cast<int>(removals.size()), static_cast<int>(updates.size()));
    // Each step opens its own transaction call inside this one, so the removals, inserts and
    // updates stand or fall together. A false from any step is passed on to end the whole.
    const bool written = runInTransaction(*this, session(), [&] {
        for (const std::string& guid : removals) {
            if (!deleteStorageNode(guid)) {
                return false;
            }
        }
        for (const StorageNode& node : inserts) {
            if (!addStorageNode(node)) {
                return false;
            }
        }
        for (const StorageNode& node : updates) {
            if (!updateStorageNode(node.storageNodeGUID, node)) {
                return false;
            }
        }
        return true;
    });
    if (written) {
        logTracef("Machine %s nodes updated.", machineText.c_str());
    }
    return written;
}

} // namespace zarv::data
