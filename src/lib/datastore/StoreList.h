#pragma once

#include "datastore/BaseStore.h"

#include <functional>
#include <memory>
#include <vector>

namespace Poco::Data {
class Session;
}

namespace zarv::data {

// The stores of one kind of database, in the order their tables are made.
using StoreMaker = std::function<std::unique_ptr<BaseStore>(Poco::Data::Session*)>;
using StoreList = std::vector<StoreMaker>;

template <class Store>
std::unique_ptr<BaseStore> makeStore(Poco::Data::Session* session) {
    return std::make_unique<Store>(session);
}

// Makes every store of the list on the session, then initialises them in
// order; false at the first store that fails (the ones before it keep their
// tables, the ones after it are not initialised).
bool initializeStores(Poco::Data::Session& session, const StoreList& stores);

} // namespace zarv::data
