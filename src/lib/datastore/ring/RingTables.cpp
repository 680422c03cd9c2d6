// The schema functions of the ring, node and storage-registry databases
// (declared with the pool configurations that run them) and the first rows
// of a new ring database.

#include "datastore/KeyValueStore.h"
#include "datastore/SchemaVersion.h"
#include "datastore/StoreList.h"
#include "datastore/TaskScheduleItemStore.h"
#include "datastore/VRSessionPool.h"
#include "datastore/ring/LocalDataStore.h"
#include "datastore/ring/MachineStore.h"
#include "datastore/ring/P2PDHTDBConnectionMgr.h"
#include "datastore/ring/ProducedDataLocationStore.h"
#include "datastore/ring/StorageNodeHistoryStore.h"
#include "datastore/ring/StorageNodeStore.h"
#include "datastore/ring/StoredDataLocationStore.h"
#include "datastore/ring/StoredDataOwnerStore.h"
#include "datastore/ring/StoredDataStore.h"
#include "datastore/ring/alerts/StorageAlertStore.h"
#include "datastore/ring/pending/PendingDataStore.h"
#include "datastore/ring/pending/PendingDeleteRequestStore.h"
#include "datastore/ring/pending/PendingTargetStore.h"
#include "datastore/ring/registry/VaultringRegistryStore.h"
#include "datastore/ring/replication/ReplicateInfoStore.h"
#include "datastore/ring/users/SharingStore.h"
#include "datastore/ring/users/UserNameStore.h"
#include "utils/MachineIdentity.h"

#include <Poco/Data/Session.h>

namespace zarv::data {

namespace {

// The stores whose tables make up a ring database. StorageNodeStore stands ahead of
// ProducedDataLocationStore, whose table has a foreign key to StorageNode and whose upgrade step
// selects from it. The list is built on the first call, so it does not depend on the order in
// which static objects of different source files are initialized.
const StoreList& ringStores() {
    static const StoreList stores = {
        makeStore<KeyValueStore>,
        makeStore<MachineStore>,
        makeStore<StorageNodeStore>,
        makeStore<StorageNodeHistoryStore>,
        makeStore<StoredDataLocationStore>,
        makeStore<PendingDataStore>,
        makeStore<PendingTargetStore>,
        makeStore<PendingDeleteRequestStore>,
        makeStore<SharingStore>,
        makeStore<UserNameStore>,
        makeStore<ReplicateInfoStore>,
        makeStore<LocalDataStore>,
        makeStore<StorageAlertStore>,
        makeStore<ProducedDataLocationStore>,
        makeStore<TaskScheduleItemStore>,
    };
    return stores;
}

// A node database has its own KeyValueStore table, separate from the one in the ring database.
const StoreList& nodeStores() {
    static const StoreList stores = {
        makeStore<KeyValueStore>,
        makeStore<StoredDataStore>,
        makeStore<StoredDataOwnerStore>,
    };
    return stores;
}

} // namespace

// The schema version table comes first, because the drop and the stores' setup after it work with
// recorded versions. If it cannot be created, no store is touched.
bool createP2PDHTTables(Poco::Data::Session& session) {
    if (!createSchemaVersionTable(session)) {
        return false;
    }
    // UnsourcedChunk has no store in ringStores, so its table and version entry are removed here,
    // on each call.
    dropTableAndVersion("UnsourcedChunk", session);
    return initializeStores(session, ringStores());
}

bool createDataStorageTables(Poco::Data::Session& session) {
    if (!createSchemaVersionTable(session)) {
        return false;
    }
    return initializeStores(session, nodeStores());
}

namespace storage {
bool createStorageRegistryTables(Poco::Data::Session& session) {
    // The && keeps the registry store from being initialized when the version table could not be
    // created.
    return createSchemaVersionTable(session) && VaultringRegistryStore(&session).initialize();
}
} // namespace storage

// Writes the first rows of a ring database: the pool and machine ids, the local machine and the
// metadata node. The steps run in this order and the first failure ends them with false. No
// transaction is opened here, so undoing earlier steps is up to the caller. A null pool id is
// refused before anything is written.
bool saveVaultringMachine(const VaultRingID& vaultringID, Poco::Data::Session& session) {
    if (vaultringID.isNull()) {
        return false;
    }
    KeyValueStore keyValues(&session);
    if (!keyValues.setValue("VaultringID", vaultringID.toString(), false) ||
        !keyValues.setValue("MachineID", getMachineID(true).toString(), false)) {
        return false;
    }
    if (!MachineStore(&session).addLocalMachine()) {
        return false;
    }
    return StorageNodeStore(&session).addMetaStoreNode(vaultringID);
}

} // namespace zarv::data
