/*
 * Creates the tables of a backup database and fills in its first rows. createBackupTables()
 * prepares the schema version table and then runs the listed stores on the same session.
 * saveMachineIdentity() writes through two of those stores, so the tables must have been created
 * first. Both functions report the first failure as false and do no further steps.
 */
#include "datastore/BackupTables.h"

#include "datastore/BackupAlertStore.h"
#include "datastore/BackupJobStore.h"
#include "datastore/BackupPlanStore.h"
#include "datastore/BaseStore.h"
#include "datastore/ChunkInfoStore.h"
#include "datastore/EventLogStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/FileSelectionRuleStore.h"
#include "datastore/FileTypeSelectionRuleStore.h"
#include "datastore/FileTypeStore.h"
#include "datastore/ScheduleEntryStore.h"
#include "datastore/StorageDestinationStore.h"
#include "datastore/StoreList.h"
#include "datastore/StoredFileVersionStore.h"
#include "datastore/TaskScheduleItemStore.h"
#include "datastore/SchemaVersion.h"
#include "datastore/KeyValueStore.h"
#include "utils/Identifiers.h"
#include "utils/MachineIdentity.h"

#include <Poco/Data/Session.h>
#include <Poco/Environment.h>

#include <utility>
#include <vector>

namespace zarv::data {

namespace {

// The list holds factories instead of stores, because a store is tied to one session while this
// list is built once and reused. ChunkInfoStore comes after StoredFileVersionStore, whose table
// its foreign key refers to. A new store has to be added here to get its tables.
const StoreList& backupStores() {
    static const StoreList stores = {
        makeStore<KeyValueStore>,
        makeStore<BackupPlanStore>,
        makeStore<FileTypeStore>,
        makeStore<BackupAlertStore>,
        makeStore<EventLogStore>,
        makeStore<ScheduleEntryStore>,
        makeStore<FileTypeSelectionRuleStore>,
        makeStore<FileSelectionRuleStore>,
        makeStore<StorageDestinationStore>,
        makeStore<FileInfoStore>,
        makeStore<StoredFileVersionStore>,
        makeStore<ChunkInfoStore>,
        makeStore<BackupJobStore>,
        makeStore<TaskScheduleItemStore>,
    };
    return stores;
}

} // namespace

bool createBackupTables(Poco::Data::Session& session) {
    // Stores read and write their table versions while initialising, so this has to succeed before
    // the first of them runs.
    if (!createSchemaVersionTable(session)) {
        return false;
    }
    return initializeStores(session, backupStores());
}

bool saveMachineIdentity(const VRIdentifier& identity, Poco::Data::Session& session) {
    if (!identity.isValid()) {
        return false;
    }
    const std::pair<const char*, std::string> rows[] = {
        {"UserID", identity.userID.toString()},
        {"VaultringID", identity.vaultringID.toString()},
        {"MachineID", identity.machineID.toString()},
        {"MachineName", getHostName()},
        {"IsDirty", "true"},
        {"osName", Poco::Environment::osName()},
        {"osVersion", Poco::Environment::osVersion()},
        {"osArchitecture", Poco::Environment::osArchitecture()},
    };
    KeyValueStore keyValues(&session);
    // Rows are written in array order and the first failure skips the rest, so the file type
    // definitions are loaded only after all eight values are stored.
    for (const auto& [key, value] : rows) {
        if (!keyValues.setValue(key, value, false)) {
            return false;
        }
    }
    return FileTypeStore(&session).loadFileTypeDefinitions();
}

} // namespace zarv::data
