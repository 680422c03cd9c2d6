#include "datastore/BackupDatabaseCopy.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupDatabaseState.h"
#include "datastore/KeyedDatabaseFiles.h"
#include "datastore/DatabaseFiles.h"
#include "datastore/KeyValueStore.h"
#include "sqliteutils/SqliteHandle.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>

#include <sqlite3.h>

namespace zarv::data {

namespace {
constexpr int kPagesPerStep = 100;
constexpr int kMaxBusySteps = 10;
constexpr int kMaxStalledSteps = 10;
// The connector keeps retrying a failed open for this long.
constexpr std::size_t kCopyOpenTimeoutSeconds = 1;
}

bool OnlineCopyProgress::continueAfter(int stepResult, int remaining) {
    if (stepResult == SQLITE_OK) {
        busySteps_ = 0;
        if (counted_ && remaining >= previousRemaining_ && ++stalledSteps_ > kMaxStalledSteps) {
            return false;
        }
        counted_ = true;
        previousRemaining_ = remaining;
        return true;
    }
    if (++busySteps_ > kMaxBusySteps) {
        return false;
    }
    return stepResult == SQLITE_BUSY || stepResult == SQLITE_LOCKED;
}

Poco::Data::Session openBackupDatabase(const VRIdentifier& identity) {
    const std::string path = backupDatabasePath(identity);
    if (path.empty()) {
        throw Poco::Exception("no such database");
    }
    return openKeyedDatabase(kBackupConnectionName, path, identity.toString());
}

bool copyDatabase(Poco::Data::Session& source, Poco::Data::Session& destination) {
    sqlite3* sourceHandle = sqliteHandleOf(source);
    sqlite3* destinationHandle = sqliteHandleOf(destination);
    if (!sourceHandle || !destinationHandle) {
        return false;
    }
    sqlite3_backup* backup = sqlite3_backup_init(destinationHandle, "main", sourceHandle, "main");
    if (!backup) {
        return false;
    }
    OnlineCopyProgress progress;
    int result = SQLITE_OK;
    do {
        result = sqlite3_backup_step(backup, kPagesPerStep);
    } while (progress.continueAfter(result, sqlite3_backup_remaining(backup)));
    sqlite3_backup_finish(backup);
    return result == SQLITE_DONE;
}

bool copyBackupDatabase(const VRIdentifier& identity, const std::string& destination, unsigned& version) {
    Poco::Data::Session source = openBackupDatabase(identity);
    if (!source.isConnected()) {
        return false;
    }
    KeyValueStore keyValues(&source);
    std::string counted;
    if (!keyValues.getValue("Version", counted, "0")) {
        return false;
    }
    version = Poco::NumberParser::parseUnsigned(counted) + 1;
    if (!keyValues.setValue("Version", std::to_string(version), false)) {
        return false;
    }
    // The flag is cleared before copying, not after: a write landing while the
    // copy runs (or just after it) then marks the database dirty again and
    // gets a copy of its own, instead of being in neither this copy nor the flag.
    std::string dirty;
    keyValues.getValue(kIsDirtyKey, dirty, "");
    const bool wasDirty = !dirty.empty();
    if (wasDirty && !keyValues.deleteValue(kIsDirtyKey)) {
        return false;
    }
    bool copied = false;
    try {
        Poco::Data::Session copy("SQLite", destination, kCopyOpenTimeoutSeconds);
        copied = copy.isConnected() && copyDatabase(source, copy);
        // The copy holds the flag as it was before the clear.
        if (copied && wasDirty) {
            copied = KeyValueStore(&copy).setValue(kIsDirtyKey, dirty, false);
        }
    } catch (const Poco::Exception&) {
        copied = false;
    }
    if (!copied && wasDirty) {
        // Still to be copied: put the flag back without announcing it again.
        keyValues.setValue(kIsDirtyKey, dirty, false);
    }
    return copied;
}

} // namespace zarv::data
