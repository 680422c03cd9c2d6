#pragma once

#include "utils/Identifiers.h"

#include <iosfwd>
#include <string>

namespace zarv::data {

// Where the backup connection manager gets the catalog of an identity that is
// not one of this machine's registered ones: the stored "Backup Database"
// chunk from the storage service, then its decoding into a plain SQLite file.
// Until a source is installed with BackupDBConnectionMgr::setRemoteCatalogSource
// such identities have no database.
class RemoteCatalogSource {
public:
    virtual ~RemoteCatalogSource() = default;

    // Streams the stored chunk named dhtID into sink; on failure error says why.
    virtual bool retrieve(const VRIdentifier& identity, const DHTID& dhtID, std::ostream& sink,
                          std::string& error) = 0;
    // Writes the plain database that the retrieved chunk holds.
    virtual bool decode(const VRIdentifier& identity, const DHTID& dhtID, std::istream& chunk,
                        std::ostream& database, std::string& error) = 0;
};

} // namespace zarv::data
