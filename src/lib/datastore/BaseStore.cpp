/*
 * Brings the tables of a store to their expected schema versions and keeps the last error for the
 * caller. initialize() takes table names and target versions from the derived class, then calls
 * back its createSchema() and upgradeSchema() to close the gap. Exceptions thrown by these steps
 * end up in setLastError().
 */
#include "datastore/BaseStore.h"

#include "datastore/SchemaVersion.h"
#include "datastore/StoreOperation.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>

namespace zarv::data {

// Builds a fixed-length placeholder list: a limit of three would give "(?, ?, ?)". A statement
// using it needs kKeysPerStatement values bound for this part.
std::string keyParameters()
{
    std::string list = "(?";
    for (std::size_t i = 1; i < kKeysPerStatement; ++i)
        list += ", ?";
    return list + ")";
}

BaseStore::BaseStore(Poco::Data::Session* session) : _session(session) {}

BaseStore::~BaseStore() = default;

bool BaseStore::initialize()
{
    try {
        std::vector<std::string> tables;
        getTableNames(tables);
        PocoTransactionHelper guard(session());
        for (const std::string& table : tables) {
            int stored = getSchemaVersion(table, session());
            const int latest = getLatestVersion(table);
            if (stored == latest) {
                logTracef("%s table exists and is already latest version. Nothing to do.", table.c_str());
                continue;
            }
            // A newer table is skipped with its version row untouched, and this does not make
            // initialize() fail.
            if (stored > latest) {
                logTrace("Table " + table + " is a newer schema than our code expects.  Danger ahead.");
                continue;
            }
            if (stored == 0) {
                logTracef("Creating table %s", table.c_str());
                createSchema(table);
                stored = 1;
            }
            // A new table enters with stored = 1, so with latest = 3 it runs steps 2 and 3. A
            // table already at 2 runs only step 3.
            for (int version = stored + 1; version <= latest; ++version) {
                logTracef("Upgrading table %s to version %d", table.c_str(), version);
                upgradeSchema(table, version);
            }
            // Returning here skips the commit, which also undoes the tables handled earlier in
            // this loop.
            if (!setSchemaVersion(latest, table, session()))
                return false;
        }
        guard.commit();
        return true;
    } catch (const Poco::Exception& e) {
        setLastError(e);
        return false;
    }
}

void BaseStore::setLastError(const Poco::Exception& e)
{
    logException(e);
    lastError = e.message();
    lastErrorCode = e.code();
}

void BaseStore::copyLastError(const BaseStore& other)
{
    lastError = other.lastError;
    lastErrorCode = other.lastErrorCode;
}

} // namespace zarv::data
