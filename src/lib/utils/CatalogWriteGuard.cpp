/*
 * Counts the open write transactions per thread, so that a storage request is checked against its
 * own thread's transactions and not those of others.
 */
#include "utils/CatalogWriteGuard.h"

#include "utils/Logging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zarv {

namespace {

thread_local int openWriteTransactions = 0;

bool strictGuard() {
    // The environment is read once, at the first violation; later changes have no effect.
    static const bool strict = [] {
        const char* value = std::getenv("ZARV_STRICT_TRANSACTION_GUARD");
        return value && std::strcmp(value, "1") == 0;
    }();
    return strict;
}

} // namespace

void CatalogWriteTransactions::opened() { ++openWriteTransactions; }

void CatalogWriteTransactions::closed() {
    // An unmatched call leaves zero, as a negative count would read as an open transaction.
    if (openWriteTransactions > 0)
        --openWriteTransactions;
}

int CatalogWriteTransactions::openOnThisThread() { return openWriteTransactions; }

bool noCatalogWriteTransactionOpen(const std::string& request) {
    if (openWriteTransactions == 0)
        return true;
    const std::string text = "Storage request " + request + " sent while a catalog write transaction is open";
    logTrace(text);
    if (strictGuard()) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::abort();
    }
    return false;
}

} // namespace zarv
