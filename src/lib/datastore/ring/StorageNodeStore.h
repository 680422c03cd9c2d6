#pragma once

#include "datastore/BaseStore.h"
#include "datastore/ring/StorageNodeChanges.h"
#include "datastore/ring/StorageNodeColumns.h"
#include "ui_api/json/StorageNode.h"
#include "utils/Identifiers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zarv::data {

using StorageNodeList = std::vector<StorageNode>;

// The table StorageNode of a pool's ring database: every storage node known
// in the pool, local or remote. "This machine" is the KeyValue "MachineID" of
// the same database. List reads append; single reads that find no row leave
// the record as it was (callers test isNodeValid).
class StorageNodeStore : public BaseStore {
public:
    explicit StorageNodeStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    // 5; on a database that has the table, repairs the metadata node's path first.
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    bool getLocalStorageNodes(StorageNodeList& nodes);
    bool getLocalUsableStorageNodes(StorageNodeList& nodes);
    bool getLocalDataStorageNodes(StorageNodeList& nodes);
    bool getLocalStorageNodesForUser(const UserID& user, StorageNodeList& nodes);
    bool getDataStorageNodes(StorageNodeList& nodes);
    bool getDataStorageNodesWithSpace(StorageNodeList& nodes);
    bool getAvailableDataNodesForUser(const UserID& user, StorageNodeList& nodes);
    bool getAllDataStorageNodes(StorageNodeList& nodes);
    bool getMetaStoreNodes(StorageNodeList& nodes);
    bool getUsableMetaStoreNodes(StorageNodeList& nodes);
    bool getExcludedStorageNodes(StorageNodeList& nodes);

    bool getLocalMetaStoreNode(StorageNode& node);
    bool getStorageNode(const std::string& storageNodeGUID, StorageNode& node);
    bool getDataStorageNodeGUIDs(std::vector<std::string>& guids);
    // Nodes of the type that are not excluded (offline ones count).
    bool getStorageNodeCount(StorageNode::StorageNodeType type, std::int32_t& count);

    bool excludeStorageNode(const std::string& storageNodeGUID);
    bool includeStorageNode(const std::string& storageNodeGUID);
    // Offline (3), the status kept as lastAttachedStatus; restoreStatus puts it back.
    bool markOffline(const std::string& storageNodeGUID);
    bool restoreStatus(const std::string& storageNodeGUID);
    bool markNoSpaceAvailable(const std::string& storageNodeGUID);
    // Offline without keeping the status.
    bool markMachineNodesOffline(const MachineID& machine);
    bool markLocalNodesOffline();
    bool restoreLocalNodesStatus();
    bool markRemoteNodesOffline();

    bool addStorageNode(const StorageNode& node);
    // Rewrites the row of storageNodeGUID with every field (the GUID too).
    bool updateStorageNode(const std::string& storageNodeGUID, const StorageNode& node);
    // New path, and usable again.
    bool updateStorageNodePath(const std::string& storageNodeGUID, const std::string& path);
    // This machine's nodes on the volume go offline (detached) or back to
    // their kept status (attached); `found` tells whether there were any.
    bool volumeAttached(const std::string& volumeID, bool& found);
    bool volumeDetached(const std::string& volumeID, bool& found);

    // Inserts this machine's metadata node "MetaStore" of the pool and creates
    // its data database. The row stays when the database cannot be made.
    bool addMetaStoreNode(const VaultRingID& vaultringID);
    // Once per database ("MetaStorePathUpdated"): when this machine's metadata
    // node's file is gone and one of the same name is in the data folder,
    // points the node there. Errors only show in the last error.
    void updateMetaStorePath();

    // Removes the node with its history, in one transaction.
    bool deleteStorageNode(const std::string& storageNodeGUID);
    bool deleteMachineStorageNodes(const MachineID& machine);
    // Replaces the machine's nodes by the received list in one transaction
    // (every received node is stored as the machine's, whatever it names);
    // `changes` is filled before any write and kept when the writes fail.
    bool updateStorageNodesForMachine(const MachineID& machine, const StorageNodeList& received,
                                      StorageNodeChanges& changes);

private:
    void appendMachineNodes(const MachineID& machine, StorageNodeList& nodes);
    bool setVolumeStatus(const std::string& volumeID, const std::string& update, bool& found);
};

} // namespace zarv::data
