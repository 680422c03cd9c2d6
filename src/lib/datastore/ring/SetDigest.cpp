/*
 * Computes a count and a SHA-1 hash over the rows of a query and keeps such digests in a cache
 * table described by a DigestCache. requestDigest returns the cached digest for a key or computes,
 * stores and returns a new one; clearCachedDigest removes it when the rows behind it change.
 * Reading goes through a small wrapper on the SQLite C interface, which lets rows be hashed one at
 * a time without loading the whole set. Writing goes through the Poco session on the same
 * connection, and so belongs to the same transaction.
 */
#include "datastore/ring/SetDigest.h"

#include "datastore/StoreOperation.h"
#include "sqliteutils/SqliteHandle.h"

#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Data/Session.h>
#include <Poco/DigestEngine.h>
#include <Poco/SHA1Engine.h>

#include <sqlite3.h>

#include <optional>

namespace zarv::data {

namespace {

// One prepared statement of the session's connection, stepped row by row.
class SteppedStatement {
public:
    SteppedStatement(Poco::Data::Session& session, const std::string& sql, const std::vector<std::string>& parameters)
        : db_(sqliteHandleOf(session)) {
        check(sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement_, nullptr), sql);
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            const std::string& value = parameters[i];
            // SQLite numbers parameters from 1, so parameters[0] fills the first placeholder. An
            // empty string is bound as NULL, and "column = NULL" matches no row. SQLITE_TRANSIENT
            // makes SQLite take its own copy of the text.
            const int position = static_cast<int>(i + 1);
            check(value.empty() ? sqlite3_bind_null(statement_, position)
                                : sqlite3_bind_text(statement_, position, value.data(), static_cast<int>(value.size()),
                                                    SQLITE_TRANSIENT),
                  sql);
        }
    }
    ~SteppedStatement() { sqlite3_finalize(statement_); }
    // A copy would finalize the same statement twice.
    SteppedStatement(const SteppedStatement&) = delete;
    SteppedStatement& operator=(const SteppedStatement&) = delete;

    // True with a row to read, false at the end.
    bool step() {
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        // SQLITE_DONE is the normal end; any other code becomes a Poco exception, so a broken read
        // cannot pass for a short result.
        if (rc != SQLITE_DONE) {
            check(rc, sqlite3_sql(statement_));
        }
        return false;
    }

    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string text(int column) const {
        // The pointer is fetched before the length because the first call may convert the value
        // and so change its size. It is null for NULL and for a value of zero length, and both
        // become an empty string.
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
        return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                     : std::string();
    }
    // Hashes the column's text where SQLite holds it (no copy).
    void feedColumn(int column, Poco::DigestEngine& engine) const {
        const void* bytes = sqlite3_column_blob(statement_, column);
        // A NULL or empty column adds nothing to the hash, though computeSetDigest still counts
        // its row.
        if (bytes) {
            engine.update(bytes, static_cast<unsigned>(sqlite3_column_bytes(statement_, column)));
        }
    }
    int columns() const { return sqlite3_column_count(statement_); }

private:
    void check(int rc, const std::string& sql) {
        if (rc != SQLITE_OK) {
            Poco::Data::SQLite::Utility::throwException(db_, rc, sql);
        }
    }

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

std::optional<SetDigest> readCachedDigest(Poco::Data::Session& session, const std::string& sql,
                                          const std::string& key) {
    SteppedStatement read(session, sql, {key});
    if (!read.step()) {
        return std::nullopt;
    }
    int first = 0;
    // A read query may return count and hash, or a flag ahead of them. A row (0, 12, h) then
    // counts as no digest, while (1, 12, h) gives count 12 and hash h, read from columns 1 and 2.
    if (read.columns() == 3) {
        if (read.integer(0) == 0) {
            return std::nullopt;
        }
        first = 1;
    }
    return SetDigest{static_cast<std::int32_t>(read.integer(first)), read.text(first + 1)};
}

} // namespace

SetDigest computeSetDigest(Poco::Data::Session& session, const std::string& sourceSql,
                           const std::vector<std::string>& parameters) {
    SteppedStatement source(session, sourceSql, parameters);
    Poco::SHA1Engine sha1;
    SetDigest digest;
    // The texts are hashed one after another, so the query must have a fixed ORDER BY for equal
    // sets to give equal hashes. No rows give count 0 and the SHA-1 of no input.
    while (source.step()) {
        source.feedColumn(0, sha1);
        ++digest.count;
    }
    digest.hash = Poco::DigestEngine::digestToHex(sha1.digest());
    return digest;
}

bool requestDigest(BaseStore& store, Poco::Data::Session& session, const DigestCache& cache, const std::string& key,
                   std::int32_t& count, std::string& hash) {
    using namespace Poco::Data::Keywords;
    std::optional<SetDigest> cached;
    // A hit here avoids opening a transaction at all. A failed read ends the request with false
    // instead of being treated as a miss.
    if (!cache.readInsideTransaction && !runCatching(store, [&] { cached = readCachedDigest(session, cache.read, key); })) {
        return false;
    }
    // The digest is computed and stored in one transaction, so the stored value belongs to the
    // rows that were read. With readInsideTransaction the cache lookup joins it too, and the
    // computation is skipped on a hit.
    const bool found = cached || runInTransaction(store, session, [&] {
        if (cache.readInsideTransaction) {
            cached = readCachedDigest(session, cache.read, key);
        }
        if (!cached) {
            cached = computeSetDigest(session, cache.source, {key});
            session << cache.write, bind(dbText(key)), bind(cached->count), bind(cached->hash), now;
        }
    });
    // On failure count and hash keep the values the caller gave them.
    if (found) {
        count = cached->count;
        hash = cached->hash;
    }
    return found;
}

void clearCachedDigest(Poco::Data::Session& session, const DigestCache& cache, const std::string& key) {
    using namespace Poco::Data::Keywords;
    // Opens no transaction itself, so a caller can run it in the one that changes the rows. A key
    // without a cached digest is no error, as the DELETE then matches nothing.
    session << cache.clear, bind(dbText(key)), now;
}

} // namespace zarv::data
