/*
 * Keeps the flag that says whether a catalog has changed since its last copy, and reads the
 * identity that a catalog records about itself. Marking sets the flag at once or, while a
 * DirtyMarkBatch lives on the thread, only notes the request until markIfAsked. The functions that
 * take an identity get their session from the connection manager; clearing lets its exceptions
 * through, while the others turn them into a result.
 */
#include "datastore/BackupDatabaseState.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/KeyValueStore.h"
#include "datastore/VRIdentifierRegistry.h"
#include "utils/Logging.h"
#include "utils/NotificationCenter.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

namespace zarv::data {

namespace {
const std::string kTrue = "true";
}

VRIdentifier readDatabaseIdentifier(Poco::Data::Session& session) {
    KeyValueStore keyValues(&session);
    std::string texts[3];
    const char* keys[3] = {"VaultringID", "UserID", "MachineID"};
    for (int i = 0; i < 3; ++i) {
        // One missing or empty part voids the whole identity, so callers never see a partial one.
        if (!keyValues.getValue(keys[i], texts[i], "") || texts[i].empty()) {
            return VRIdentifier();
        }
    }
    return VRIdentifierRegistry::makeIdentifier(VaultRingID(texts[0]), UserID(texts[1]), MachineID(texts[2]));
}

namespace {
// The innermost batch of this thread. Each batch restores the one it replaced, so nested batches
// must end in reverse order, as scoped objects do.
thread_local DirtyMarkBatch* currentDirtyMarkBatch = nullptr;

void markNow(Poco::Data::Session& session) {
    KeyValueStore keyValues(&session);
    std::string dirty;
    keyValues.getValue(kIsDirtyKey, dirty, "false");
    // Ten writes after a copy thus cause one flag write and one notification.
    if (dirty == kTrue) {
        return;
    }
    keyValues.setValue(kIsDirtyKey, kTrue, true);
    const VRIdentifier identity = readDatabaseIdentifier(session);
    auto center = getBackupNotificationCenter();
    // The flag is already set here; without a center or a complete identity only the notification
    // is left out.
    if (center && identity.isValid()) {
        center->databaseDirty(identity);
    }
}
} // namespace

void markDatabaseDirty(Poco::Data::Session& session) {
    if (currentDirtyMarkBatch) {
        currentDirtyMarkBatch->asked_ = true;
        return;
    }
    markNow(session);
}

DirtyMarkBatch::DirtyMarkBatch() : outer_(currentDirtyMarkBatch) {
    currentDirtyMarkBatch = this;
}

DirtyMarkBatch::~DirtyMarkBatch() {
    currentDirtyMarkBatch = outer_;
}

bool DirtyMarkBatch::markIfAsked(Poco::Data::Session& session) {
    // Calls markNow directly, since markDatabaseDirty would only note the request again while this
    // batch lives.
    if (asked_)
        markNow(session);
    return asked_;
}

std::optional<Poco::Data::Session> backupSessionIfAny(const VRIdentifier& identity) {
    try {
        Poco::Data::Session session = getBackupSession(identity);
        if (session.isConnected())
            return session;
    } catch (const Poco::Exception&) {
        // No catalog for the identity.
    }
    return std::nullopt;
}

bool markBackupDatabaseDirty(const VRIdentifier& identity) {
    try {
        Poco::Data::Session session = getBackupSession(identity);
        markDatabaseDirty(session);
        return true;
    } catch (const Poco::Exception& e) {
        logException(e);
        return false;
    }
}

bool isBackupDatabaseDirty(const VRIdentifier& identity) {
    std::optional<Poco::Data::Session> session = backupSessionIfAny(identity);
    if (!session) {
        return false;
    }
    std::string dirty;
    // A missing row reads as empty text and so as not dirty.
    return KeyValueStore(&*session).getValue(kIsDirtyKey, dirty, "") && dirty == kTrue;
}

bool clearBackupDatabaseDirty(const VRIdentifier& identity) {
    Poco::Data::Session session = getBackupSession(identity);
    if (!session.isConnected()) {
        return false;
    }
    return KeyValueStore(&session).deleteValue(kIsDirtyKey);
}

} // namespace zarv::data
