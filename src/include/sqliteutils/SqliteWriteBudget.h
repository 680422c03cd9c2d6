#pragma once

#include <atomic>
#include <cstdint>

namespace zarv::data {

// Test seam: the writes SQLite makes to its files (catalogs, their -wal and
// -shm files) fail with ENOSPC, as on a full disk, once a byte budget is
// spent. The budget is a counter the caller owns, so it may lie in memory
// shared with a forked child; a negative value means no limit. A write larger
// than what is left fails whole and leaves the rest for smaller ones.
class SqliteWriteBudget {
public:
    // Routes the default file layer's write system calls through the budget.
    static bool install(std::atomic<std::int64_t>* budget);
    // SQLite's own system calls again.
    static void uninstall();
    // Takes the bytes from the budget; false (errno ENOSPC) when they are not there.
    static bool spend(std::uint64_t bytes);
};

} // namespace zarv::data
