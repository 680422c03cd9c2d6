#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Poco::Data {
class Session;
}

namespace zarv::data {

class BaseStore;

// The pair by which machines of a ring compare a set of rows: the number of
// rows and the lower-case hex SHA-1 over the rows' texts in the query's order,
// joined without separator. Peers compare these, so the bytes are fixed: each
// row text is the query's own `||` concatenation (integers as SQLite's
// decimal text).
struct SetDigest {
    std::int32_t count = 0;
    std::string hash;
};

// Steps `sourceSql` (one text column per row; `parameters` bound as texts in
// order, an empty one as NULL) and feeds every row text into one SHA-1 engine
// as it is read. Throws the connector's exception on a database error.
SetDigest computeSetDigest(Poco::Data::Session& session, const std::string& sourceSql,
                           const std::vector<std::string>& parameters);

// The statements of one store's digest cache, keyed by one text column.
struct DigestCache {
    // "SELECT count, hash ... WHERE key = ?", or "SELECT COUNT(*), count, hash
    // ... WHERE key = ?" (one row always; a COUNT(*) of 0 means nothing cached).
    std::string read;
    // The set's row texts, with the key as its one parameter.
    std::string source;
    // (key, count, hash): "INSERT OR REPLACE", or a plain "INSERT" where the
    // callers have cleared the key's row.
    std::string write;
    // Whether the cache is read inside the transaction or before it.
    bool readInsideTransaction = false;
    // "DELETE ... WHERE key = ?": what every change of the key's set runs.
    std::string clear;
};

// A cached digest of `key`, else computed from the source and written to the
// cache in one transaction (which joins the caller's). False with the store's
// last error on a database error; nothing is cached then.
bool requestDigest(BaseStore& store, Poco::Data::Session& session, const DigestCache& cache, const std::string& key,
                   std::int32_t& count, std::string& hash);

// Deletes the key's cached digest (an empty key binds as NULL, as every text
// does). Throws the connector's exception.
void clearCachedDigest(Poco::Data::Session& session, const DigestCache& cache, const std::string& key);

} // namespace zarv::data
