#pragma once

// SQLite's page caches draw from one fixed pool of their own instead of the
// heap. The agent sets a soft heap limit (1 MiB by default); with the pages
// on the heap that limit holds every connection's cache to a few pages, so
// each statement read its pages again from the file and decrypted them, and
// a transaction's changed pages spilled to the log before its commit. The
// pool bounds the caches' memory as the limit meant to, and the limit still
// governs the rest of SQLite's heap (pages beyond the pool come from the
// heap under the limit).

#include <cstddef>

namespace Poco::Data {
class Session;
}

namespace zarv::data {

// SQLite links every slot into its free list when the pool is set up, so the
// whole pool is resident from the start, an idle agent's too: 2 MiB holds a
// job's commits as fast as 4 and 8 did, a million-file catalog's included.
constexpr std::size_t kSqlitePageCachePoolBytes = 2u << 20;

// Before SQLite's first use in the process (sqlite3_config): false when
// SQLite was initialised already, and then the caches stay on the heap.
// Later calls do nothing and return the first call's answer.
bool provideSqlitePageCachePool();

// Cache size in KiB for one connection that may use the whole pool.
int wholePoolCacheKiB();

// The connection's page cache, in KiB. Throws what the framework throws.
void setPageCacheKiB(Poco::Data::Session& session, int kib);

// Frees the pages the connection's cache holds that no statement is using:
// for a connection going back to its pool after a pass over a large part of
// the catalog, whose pages would otherwise stay cached, beyond the pool and
// on the heap, for as long as it waits there (through a whole backup job).
// Its next reads fill the cache again; a session no longer connected is
// left as it is.
void releaseCachedPages(Poco::Data::Session& session);

// A transaction's changed pages stay in the connection's cache until its
// commit, however many there are ("PRAGMA cache_spill = OFF"): none reaches
// the WAL file before. The linked SQLite loses committed transactions when a
// savepoint or a failed statement undoes frames that its own transaction
// spilled and then rewrote: its commit leaves the log's checksum chain
// broken, so a reopening after a crash drops that commit and every later
// one. Every connection that writes a catalog in WAL mode keeps its pages so.
// Throws what the framework throws.
void keepChangedPagesUntilCommit(Poco::Data::Session& session);

// While it lives, a transaction begun on the connection may spill after
// all: for one too large to keep in memory whose failed statement always
// rolls the whole transaction back, so that no commit ever follows an undo.
// SQLite applies the setting only between transactions: made inside one, it
// leaves that transaction as it is. Throws what the framework throws when it
// begins; its end never throws.
class SpillsAllowed {
public:
    explicit SpillsAllowed(Poco::Data::Session& session);
    ~SpillsAllowed();
    SpillsAllowed(const SpillsAllowed&) = delete;
    SpillsAllowed& operator=(const SpillsAllowed&) = delete;

private:
    Poco::Data::Session& _session;
    bool _set = false;
};

} // namespace zarv::data
