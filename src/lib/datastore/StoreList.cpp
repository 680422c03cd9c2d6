/*
 * Builds every store before initialising the first, so a maker that throws ends the run before any
 * initialize() call.
 */
#include "datastore/StoreList.h"

namespace zarv::data {

bool initializeStores(Poco::Data::Session& session, const StoreList& makers) {
    std::vector<std::unique_ptr<BaseStore>> stores;
    for (const StoreMaker& make : makers) {
        stores.push_back(make(&session));
    }
    for (const auto& store : stores) {
        if (!store->initialize()) {
            return false;
        }
    }
    return true;
}

} // namespace zarv::data
