/*
 * Fetches a stored catalog chunk into a sink and, as a separate step, decodes such a chunk into a
 * database stream. The two methods share no state: the caller carries the bytes from one to the
 * other and passes the same identity and DHT id to both. Each reports failure as false with a text
 * in error.
 */
#include "usermgmt/StorageCatalogSource.h"

#include "network/ChunkCommands.h"
#include "usermgmt/MetaChunkCodec.h"

#include <Poco/Exception.h>

namespace zarv {

bool StorageCatalogSource::retrieve(const VRIdentifier& identity, const DHTID& dhtID, std::ostream& sink,
                                    std::string& error) {
    // The chunk is named by the identity's text, which also signs the request.
    network::backup::commands::GetChunk command(identity.vaultringID, dhtID, ChunkTypeBackupDatabase,
                                                identity.userID, identity.toString(), sink,
                                                GetChunkSearchDepthMetadata);
    if (!command.sendRequest()) {
        error = command.lastError;
        return false;
    }
    return true;
}

bool StorageCatalogSource::decode(const VRIdentifier& identity, const DHTID& dhtID, std::istream& chunk,
                                  std::ostream& database, std::string& error) {
    MetaChunkCodec codec(identity.vaultringID, dhtID.str());
    // The codec handles Poco exceptions of its streaming work itself; this block is for those
    // thrown while it obtains the cipher, which leave codec.decode.
    try {
        if (!codec.decode(chunk, database)) {
            error = codec.lastError();
            return false;
        }
        return true;
    } catch (const Poco::Exception& e) {
        error = e.message();
        return false;
    }
}

} // namespace zarv
