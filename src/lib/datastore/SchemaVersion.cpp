/*
 * Keeps a schema version number for each table in a bookkeeping table of the same database.
 * createSchemaVersionTable has to succeed before a version can be stored; until then reads fail
 * and give 0. Each writer commits as its last step, so an exception on the way skips the commit,
 * is logged and becomes false.
 */
#include "datastore/SchemaVersion.h"

#include "sqliteutils/PocoTransactionHelper.h"
#include "utils/Logging.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <Poco/Nullable.h>

#include <algorithm>
#include <cctype>

using namespace Poco::Data::Keywords;

namespace zarv::data {

namespace {

// Guards the one statement that joins a table name into its SQL text. "Plan_2" passes; "2Plan",
// "a-b" and the empty name do not.
bool isPlainIdentifier(const std::string& name)
{
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front())))
        return false;
    // The parameter is unsigned char because isalnum is undefined for negative char values.
    return std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; });
}

} // namespace

int getSchemaVersion(const std::string& table, Poco::Data::Session& session)
{
    try {
        Poco::Nullable<int> version;
        // Poco's use() binds a reference to a variable that is not const, hence the copy.
        std::string name = table;
        session << "SELECT version FROM SchemaVersion WHERE tableName = ?", use(name), into(version), now;
        // Without a matching row nothing is extracted and version stays null, just as for a stored
        // NULL.
        return version.isNull() ? 0 : version.value();
    } catch (const Poco::Exception& e) {
        logException(e);
        return 0;
    }
}

bool setSchemaVersion(int version, const std::string& table, Poco::Data::Session& session)
{
    try {
        PocoTransactionHelper guard(session);
        std::string name = table;
        // REPLACE works through UNIQUE(tableName): an existing row for the table is replaced
        // instead of a second one being added.
        session << "INSERT OR REPLACE INTO SchemaVersion(tableName,version) VALUES(?, ?)", use(name), use(version),
            now;
        guard.commit();
        return true;
    } catch (const Poco::Exception& e) {
        logException(e);
        return false;
    }
}

bool dropTableAndVersion(const std::string& table, Poco::Data::Session& session)
{
    try {
        if (!isPlainIdentifier(table))
            throw Poco::InvalidArgumentException("not a plain table name", table);
        PocoTransactionHelper guard(session);
        // SQL allows no bound parameter for a table name, so it is concatenated. The drop and the
        // version row's deletion share one guard, so neither is committed without the other.
        session << "DROP TABLE IF EXISTS " + table, now;
        std::string name = table;
        session << "DELETE FROM SchemaVersion WHERE tableName = ?", use(name), now;
        guard.commit();
        return true;
    } catch (const Poco::Exception& e) {
        logException(e);
        return false;
    }
}

bool createSchemaVersionTable(Poco::Data::Session& session)
{
    try {
        PocoTransactionHelper guard(session);
        session << "CREATE TABLE IF NOT EXISTS SchemaVersion (tableName TEXT, version INT, UNIQUE(tableName))", now;
        guard.commit();
        return true;
    } catch (const Poco::Exception& e) {
        logException(e);
        return false;
    }
}

} // namespace zarv::data
