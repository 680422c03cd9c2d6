/*
 * Copies data between C++ streams and single SQLite blob values in chunks, so a large value need
 * not be held in memory whole. Each operation opens the blob through openBlobWithRetry and holds
 * it in a BlobHandle while it works. The session overloads only look up the SQLite handle and pass
 * it on. A null connection throws, while failures to open, read or write the blob come back as
 * false or a null pointer.
 */
#include "sqliteutils/SqliteBlobStream.h"

#include "sqliteutils/SqliteHandle.h"
#include "sqliteutils/SqliteRetry.h"

#include <Poco/Exception.h>

#include <sqlite3.h>

#include <algorithm>
#include <istream>
#include <ostream>
#include <vector>

namespace zarv::data {

namespace {

void requireConnection(sqlite3* db)
{
    if (!db)
        throw Poco::AssertionViolationException("pDB");
}

// Closes the blob when the copy ends, whichever way.
class BlobHandle {
public:
    explicit BlobHandle(sqlite3_blob* blob) : _blob(blob) {}
    ~BlobHandle()
    {
        if (_blob)
            sqlite3_blob_close(_blob);
    }
    // A copy would close the same blob twice.
    BlobHandle(const BlobHandle&) = delete;
    BlobHandle& operator=(const BlobHandle&) = delete;
    sqlite3_blob* get() const { return _blob; }

private:
    sqlite3_blob* _blob;
};

} // namespace

// The caller owns the returned blob and must close it; null means it could not be opened. The
// database argument is the schema name SQLite knows the file by, such as main.
sqlite3_blob* openBlobWithRetry(sqlite3* db, const std::string& table, const std::string& column,
                                std::int64_t rowId, const std::string& database, bool writable)
{
    requireConnection(db);
    sqlite3_blob* blob = nullptr;
    const int resultCode = retryWhileBusyOrLocked([&] {
        // The lambda can run several times, so each attempt first closes whatever the one before
        // left open.
        if (blob) {
            sqlite3_blob_close(blob);
            blob = nullptr;
        }
        const int rc = sqlite3_blob_open(db, database.c_str(), table.c_str(), column.c_str(), rowId,
                                         writable ? 1 : 0, &blob);
        // Success without a blob counts as busy: open again.
        return rc == SQLITE_OK && !blob ? SQLITE_BUSY : rc;
    });
    if (resultCode == SQLITE_OK)
        return blob;
    if (blob)
        sqlite3_blob_close(blob);
    return nullptr;
}

// A pooled session that went back to its pool gives a null handle, which the overload below
// rejects with an exception.
sqlite3_blob* openBlobWithRetry(Poco::Data::Session& session, const std::string& table, const std::string& column,
                                std::int64_t rowId, const std::string& database, bool writable)
{
    return openBlobWithRetry(sqliteHandleOf(session), table, column, rowId, database, writable);
}

// The size is in bytes and is set only on success; on false the caller's variable keeps its old
// value.
bool getBlobSize(sqlite3* db, const std::string& table, const std::string& column, std::int64_t rowId,
                 int& size, const std::string& database)
{
    requireConnection(db);
    BlobHandle blob(openBlobWithRetry(db, table, column, rowId, database, false));
    if (!blob.get())
        return false;
    size = sqlite3_blob_bytes(blob.get());
    return true;
}

bool getBlobSize(Poco::Data::Session& session, const std::string& table, const std::string& column,
                 std::int64_t rowId, int& size, const std::string& database)
{
    return getBlobSize(sqliteHandleOf(session), table, column, rowId, size, database);
}

// Overwrites the blob from its start. Incremental writes cannot change a blob's length, so the row
// must already hold a value large enough, for instance one made with zeroblob. A longer stream
// makes a write fail and returns false, with earlier chunks already written; a shorter one leaves
// the tail as it was.
bool writeStreamToBlob(std::istream& in, sqlite3* db, const std::string& table, const std::string& column,
                       std::int64_t rowId, int bufferSize, const std::string& database)
{
    requireConnection(db);
    if (bufferSize <= 0)
        return false;
    BlobHandle blob(openBlobWithRetry(db, table, column, rowId, database, true));
    if (!blob.get())
        return false;
    std::vector<char> buffer(static_cast<std::size_t>(bufferSize));
    int offset = 0;
    while (in) {
        in.read(buffer.data(), bufferSize);
        // The last read usually falls short and sets the fail state, yet its bytes still count.
        // With 10000 bytes and a buffer of 4096 the writes are 4096, 4096 and 1808 bytes at
        // offsets 0, 4096 and 8192.
        const auto count = static_cast<int>(in.gcount());
        if (count <= 0)
            break;
        if (sqlite3_blob_write(blob.get(), buffer.data(), count, offset) != SQLITE_OK)
            return false;
        offset += count;
    }
    // End of input also sets the fail bit, so only bad, a real read error, counts as failure.
    return !in.bad();
}

bool writeStreamToBlob(std::istream& in, Poco::Data::Session& session, const std::string& table,
                       const std::string& column, std::int64_t rowId, int bufferSize, const std::string& database)
{
    return writeStreamToBlob(in, sqliteHandleOf(session), table, column, rowId, bufferSize, database);
}

// Returns true once the whole blob has been written to the stream. On false the stream may already
// hold the first chunks.
bool readBlobToStream(std::ostream& out, sqlite3* db, const std::string& table, const std::string& column,
                      std::int64_t rowId, int bufferSize, const std::string& database)
{
    requireConnection(db);
    if (bufferSize <= 0)
        return false;
    BlobHandle blob(openBlobWithRetry(db, table, column, rowId, database, false));
    if (!blob.get())
        return false;
    int remaining = sqlite3_blob_bytes(blob.get());
    // An empty blob gives false, the same answer as one that cannot be opened.
    if (remaining == 0)
        return false;
    // No larger than the blob: 300 bytes with a bufferSize of 4096 allocate 300.
    std::vector<char> buffer(static_cast<std::size_t>(std::min(bufferSize, remaining)));
    int offset = 0;
    while (remaining > 0) {
        // Never asks for bytes past the end, which SQLite would refuse. A blob of 2500 bytes with
        // a buffer of 1000 is read as 1000, 1000 and 500.
        const int count = std::min(bufferSize, remaining);
        if (sqlite3_blob_read(blob.get(), buffer.data(), count, offset) != SQLITE_OK)
            return false;
        if (!out.write(buffer.data(), count))
            return false;
        remaining -= count;
        offset += count;
    }
    return true;
}

bool readBlobToStream(std::ostream& out, Poco::Data::Session& session, const std::string& table,
                      const std::string& column, std::int64_t rowId, int bufferSize, const std::string& database)
{
    return readBlobToStream(out, sqliteHandleOf(session), table, column, rowId, bufferSize, database);
}

} // namespace zarv::data
