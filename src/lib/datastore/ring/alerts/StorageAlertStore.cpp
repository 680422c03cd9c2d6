/*
 * Keeps alerts in two linked tables, the text in AlertText and the days in AlertDate, and tells
 * listeners about changes. Adding and deleting run in a transaction that also queues the
 * notification, so the row change and its announcement succeed or fail together. Reading goes
 * without a transaction, and the purge commits without an announcement. The row statements are
 * shared helpers; this code supplies the schema, the transaction and the notification around them.
 */
#include "datastore/ring/alerts/StorageAlertStore.h"

#include "datastore/StoreOperation.h"
#include "utils/MessageFormat.h"
#include "utils/StorageNotificationCenter.h"

#include <Poco/Data/Session.h>

#include <cstdarg>

using namespace Poco::Data::Keywords;

namespace zarv::data {

namespace {

const std::string kAlertDate = "AlertDate";
const std::string kAlertText = "AlertText";

// Listeners read the alerts again: they are told once the change is committed.
void emitAfterCommit(Poco::Data::Session& session, const VaultRingID& vaultringID) {
    // The id is captured by value because the callback can run after the caller's reference has
    // ended. The centre is looked up only then, and without one the change passes silently.
    PocoTransactionHelper::afterCommit(session, [vaultringID] {
        if (auto center = getStorageNotificationCenter()) {
            center->storageAlertsChanged(vaultringID);
        }
    });
}

} // namespace

StorageAlertStore::StorageAlertStore(Poco::Data::Session* session) : BaseStore(session) {}

void StorageAlertStore::getTableNames(std::vector<std::string>& names) {
    // AlertDate first: a new database gets its REAL dates before AlertText's
    // creation looks for it.
    names.push_back(kAlertDate);
    names.push_back(kAlertText);
}

int StorageAlertStore::getLatestVersion(const std::string&) { return 2; }

// AlertDate gets nothing here: its table comes from upgrade step 2, or from the AlertText branch
// below if it doesn't exist by then.
void StorageAlertStore::createSchema(const std::string& table) {
    if (table != kAlertText) {
        return;
    }
    session() << "create table if not exists AlertText(  id INTEGER PRIMARY KEY AUTOINCREMENT,  type int NOT NULL "
                 "default 1,   description TEXT,   link TEXT,   linkDescription TEXT default '',  key TEXT,  "
                 "CONSTRAINT uniquealert unique (type, description, link, linkDescription, key))",
        now;
    // With "if not exists", a REAL table already built by the upgrade step stays as it is.
    session() << "create table if not exists AlertDate(  a_id int not null,  date int NOT NULL DEFAULT "
                 "(strftime('%s','now')),   FOREIGN KEY(a_id) REFERENCES AlertText(id) on delete cascade)",
        now;
    session() << "drop table if exists alerts", now;
}

void StorageAlertStore::upgradeSchema(const std::string& table, int version) {
    if (table != kAlertDate || version != 2) {
        return;
    }
    session() << "drop TABLE if exists AlertDate", now;
    // The default is seconds since 1970 with a fraction: Julian day 2440588.5 gives (2440588.5 -
    // 2440587.5) * 86400.0 = 86400.0, one day after the start.
    session() << "create table AlertDate(  a_id int not null,  date REAL NOT NULL DEFAULT ((julianday('now') - "
                 "2440587.5)*86400.0),   FOREIGN KEY(a_id) REFERENCES AlertText(id) on delete cascade)",
        now;
}

bool StorageAlertStore::addAlert(const VaultRingID& vaultringID, const std::string& link,
                                 const std::string& linkDescription, const std::string& key, AlertType type,
                                 const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::optional<std::string> message = formatMessageV(format, args);
    va_end(args);
    // A text that can't be formatted ends the call before a transaction is opened, so nothing is
    // stored or announced.
    if (!message) {
        return false;
    }
    return runInTransaction(*this, session(), [&] {
        raiseAlertRows(session(), link, linkDescription, key, type, *message);
        emitAfterCommit(session(), vaultringID);
    });
}

bool StorageAlertStore::getAlerts(std::vector<StorageAlertEntry>& alerts) {
    return runCatching(*this, [&] { appendRows(session(), kSelectAlertRows, alerts); });
}

bool StorageAlertStore::deleteAlertsByKey(const VaultRingID& vaultringID, const std::string& key) {
    return runInTransaction(*this, session(), [&] {
        // The notification is queued whether or not a row had this key.
        deleteAlertRowsByKey(session(), key);
        emitAfterCommit(session(), vaultringID);
    });
}

void StorageAlertStore::purgeOldAlerts() {
    PocoTransactionHelper transaction(session());
    purgeOldAlertRows(session());
    transaction.commit();
}

} // namespace zarv::data
