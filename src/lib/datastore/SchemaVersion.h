#pragma once

#include <string>

namespace Poco::Data {
class Session;
}

namespace zarv::data {

// The table "SchemaVersion" (tableName TEXT, version INT, UNIQUE(tableName))
// of every database: one row per table with the schema version it has.
// These helpers never throw: a caught exception is logged and gives the
// failure value. The writers run inside a PocoTransactionHelper (joining an
// open transaction).

// The stored version; 0 when there is no row, the value is NULL, or on error.
int getSchemaVersion(const std::string& table, Poco::Data::Session& session);
bool setSchemaVersion(int version, const std::string& table, Poco::Data::Session& session);
// Drops the table and its version row. Only plain identifiers (letters,
// digits, '_', not starting with a digit) are accepted as table names.
bool dropTableAndVersion(const std::string& table, Poco::Data::Session& session);
// "CREATE TABLE IF NOT EXISTS SchemaVersion ...": first step of every
// database's table creation.
bool createSchemaVersionTable(Poco::Data::Session& session);

} // namespace zarv::data
