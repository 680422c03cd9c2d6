#pragma once

#include "datastore/RemoteCatalogSource.h"

namespace zarv {

// Another machine's catalog of an identity, as that machine stored it in the
// pool: the "Backup Database" chunk named by the identity's text, owned by
// the identity's user, fetched from the local storage service and decoded
// with the pool's key.
class StorageCatalogSource : public data::RemoteCatalogSource {
public:
    bool retrieve(const VRIdentifier& identity, const DHTID& dhtID, std::ostream& sink, std::string& error) override;
    // A key the storage service refuses is reported as the error, not thrown.
    bool decode(const VRIdentifier& identity, const DHTID& dhtID, std::istream& chunk, std::ostream& database,
                std::string& error) override;
};

} // namespace zarv
