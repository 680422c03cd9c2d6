#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

struct sqlite3;
struct sqlite3_blob;

namespace Poco::Data {
class Session;
}

namespace zarv::data {

// Incremental blob I/O: a row is inserted with zeroblob(final size) and its
// bytes copied piece by piece, at most one buffer in memory at a time. A blob
// is addressed by connection, database name ("main"), table, column and row id.
// A null connection fails the framework assertion "pDB".

// Opens the blob, waiting out busy and locked results within the retry budget
// (sqliteutils/SqliteRetry.h); null on any other failure or when the budget is spent.
sqlite3_blob* openBlobWithRetry(sqlite3* db, const std::string& table, const std::string& column,
                                std::int64_t rowId, const std::string& database, bool writable);
sqlite3_blob* openBlobWithRetry(Poco::Data::Session& session, const std::string& table, const std::string& column,
                                std::int64_t rowId, const std::string& database, bool writable);

bool getBlobSize(sqlite3* db, const std::string& table, const std::string& column, std::int64_t rowId,
                 int& size, const std::string& database = "main");
bool getBlobSize(Poco::Data::Session& session, const std::string& table, const std::string& column,
                 std::int64_t rowId, int& size, const std::string& database = "main");

// Copies the stream into the blob from offset 0. False when the blob cannot
// be opened or any piece cannot be written (for instance input longer than the blob).
bool writeStreamToBlob(std::istream& in, sqlite3* db, const std::string& table, const std::string& column,
                       std::int64_t rowId, int bufferSize, const std::string& database = "main");
bool writeStreamToBlob(std::istream& in, Poco::Data::Session& session, const std::string& table,
                       const std::string& column, std::int64_t rowId, int bufferSize,
                       const std::string& database = "main");

// Copies the whole blob into the stream. False when the blob cannot be opened,
// is empty, or any piece cannot be read or written.
bool readBlobToStream(std::ostream& out, sqlite3* db, const std::string& table, const std::string& column,
                      std::int64_t rowId, int bufferSize, const std::string& database = "main");
bool readBlobToStream(std::ostream& out, Poco::Data::Session& session, const std::string& table,
                      const std::string& column, std::int64_t rowId, int bufferSize,
                      const std::string& database = "main");

} // namespace zarv::data
