#pragma once

#include <string>

namespace zarv {

// Write transactions the calling thread holds open on catalogs, kept by the
// transaction guard of sqliteutils. A storage request made while one is open
// would keep the catalog locked for every other writer until the storage
// service answers.
class CatalogWriteTransactions {
public:
    static void opened();
    static void closed();
    static int openOnThisThread();
};

// Checked by every storage command before it goes onto the network: true when
// the calling thread holds no catalog write transaction. Otherwise the request
// is named on the trace and, where the environment sets
// ZARV_STRICT_TRANSACTION_GUARD=1 (the test programs do), the process aborts.
bool noCatalogWriteTransactionOpen(const std::string& request);

} // namespace zarv
