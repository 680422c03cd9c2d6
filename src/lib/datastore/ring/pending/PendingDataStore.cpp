/*
 * Parks received chunks as a file in the data folder plus a row that records its path and size.
 * The two can't be changed atomically, so adding writes the file first, inserts the row in a
 * transaction, and ties file removal to the outcome: new file on rollback, replaced files on
 * commit. Reading and processing look up the row by chunk, type and signature, compare the file's
 * size with the recorded one and only then stream it. Deleting takes the row first and the file
 * second.
 */
#include "datastore/ring/pending/PendingDataStore.h"

#include "datastore/SchemaVersion.h"
#include "datastore/StoreOperation.h"
#include "utils/ExclusiveTemporaryFile.h"
#include "utils/Folders.h"
#include "utils/StreamUtils.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <fstream>

using namespace Poco::Data::Keywords;

namespace zarv::data {

// The order must match the one in which the record's TypeHandler reads its six columns; a swapped
// name would fill the wrong field.
const std::string kPendingDataColumns = "DHT_ID, chunkType, ownerID, signature, replicationCount, size";

namespace {

const std::string kTable = "PendingData";

// The table is dropped before it is created, so no row survives an upgrade step that calls this.
void recreateTable(Poco::Data::Session& session, const std::string& create) {
    dropTableAndVersion(kTable, session);
    session << create, now;
}

// Throws when the file doesn't exist; callers rely on their own catch to turn that into a last
// error.
std::int64_t fileSize(const std::string& path) {
    return static_cast<std::int64_t>(Poco::File(path).getSize());
}

// A path that can't be checked counts as absent, which lets a read go on to the current data
// folder.
bool fileExists(const std::string& path) {
    try {
        return Poco::File(path).exists();
    } catch (const Poco::Exception&) {
        return false;
    }
}

// A file that cannot be removed is left without complaint.
void removeFile(const std::string& path) {
    try {
        Poco::File file(path);
        if (file.exists()) {
            file.remove();
        }
    } catch (const Poco::Exception&) {
    }
}

// The file of the same name in the current data folder (only the recorded
// name is used, never its folder parts); empty when there is none.
std::string inDataFolder(const std::string& recordedPath) {
    const std::string dataFolder = getDataPath();
    const std::string name = Poco::Path(recordedPath).getFileName();
    if (dataFolder.empty() || name.empty()) {
        return {};
    }
    // forDirectory takes the whole string as a folder even without a closing separator, so
    // setFileName appends instead of replacing the last folder. Recorded "/old/data/c1" with data
    // folder "/new/data" becomes "/new/data/c1".
    Poco::Path moved = Poco::Path::forDirectory(dataFolder);
    moved.setFileName(name);
    return moved.toString();
}

} // namespace

PendingDataStore::PendingDataStore(Poco::Data::Session* session) : BaseStore(session) {}

void PendingDataStore::getTableNames(std::vector<std::string>& names) { names.push_back(kTable); }

int PendingDataStore::getLatestVersion(const std::string&) { return 6; }

// Nothing to create: the upgrade steps build the table, and since each of them starts it anew,
// step 6 alone decides the final columns.
void PendingDataStore::createSchema(const std::string&) {}

void PendingDataStore::upgradeSchema(const std::string&, int version) {
    switch (version) {
    case 3:
        dropTableAndVersion("PendingDataMeta", session());
        recreateTable(session(), "CREATE TABLE PendingData (DHT_ID TEXT NOT NULL, type INT NOT NULL, replicationCount "
                                 "INT NULL,ownerID TEXT NOT NULL,signature TEXT NOT NULL,chunkType INT NOT NULL "
                                 "DEFAULT 0,UNIQUE(DHT_ID))");
        break;
    // From here on a chunk can have several rows, told apart by chunk type, type and signature.
    case 4:
        recreateTable(session(), "CREATE TABLE PendingData (DHT_ID TEXT NOT NULL, type INT NOT NULL, replicationCount "
                                 "INT NULL,ownerID TEXT NOT NULL,signature TEXT NOT NULL,chunkType INT NOT NULL "
                                 "DEFAULT 0,UNIQUE(DHT_ID, chunkType, type, signature))");
        break;
    case 5:
        recreateTable(session(), "CREATE TABLE PendingData (DHT_ID TEXT NOT NULL, type INT NOT NULL, replicationCount "
                                 "INT NULL,ownerID TEXT NOT NULL,signature TEXT NOT NULL,chunkType INT NOT NULL "
                                 "DEFAULT 0,path TEXT NOT NULL,UNIQUE(DHT_ID, chunkType, type, signature))");
        break;
    // The unique key here is what INSERT OR REPLACE in addPendingData acts on, and it limits a
    // lookup by chunk, type and signature to one row.
    case 6:
        recreateTable(session(), "CREATE TABLE PendingData (DHT_ID TEXT NOT NULL, replicationCount INT NULL,ownerID "
                                 "TEXT NOT NULL,signature TEXT NOT NULL,chunkType INT NOT NULL DEFAULT 0,path TEXT "
                                 "NOT NULL,size INT NOT NULL,UNIQUE(DHT_ID, chunkType, signature))");
        break;
    default:
        break;
    }
}

bool PendingDataStore::addPendingData(const DHTID& id, ChunkType type, std::int32_t size,
                                      std::int32_t replicationCount, const UserID& owner,
                                      const std::string& signature, std::istream& in) {
    // Paths of the rows this add displaces, collected before the rows go, since nothing else
    // records where those files are.
    std::vector<std::string> replaced;
    try {
        // The file is written directly in the data folder, so the path stored in the row is final
        // and no move is needed.
        ExclusiveTemporaryFile parked(getDataPath());
        const std::uint64_t copied = copyStream(in, parked.stream(), {});
        // Flushing comes before the check because a write error in the buffered rest shows only
        // then. A negative size never matches: -1 becomes 18446744073709551615 as an unsigned
        // 64-bit value.
        parked.stream().flush();
        if (!parked.stream() || copied != static_cast<std::uint64_t>(size)) {
            return false;
        }
        const bool added = runInTransaction(*this, session(), [&] {
            // A metadata chunk keeps only its newest copy, whatever its
            // signature; a data chunk one copy per signature.
            if (type != ChunkTypeData) {
                session() << "SELECT path FROM PendingData WHERE DHT_ID = ? AND chunkType = ?", bind(dbId(id)),
                    bind(dbChunkType(type)), into(replaced), now;
                if (!replaced.empty()) {
                    session() << "DELETE FROM PendingData WHERE DHT_ID = ? AND chunkType = ?", bind(dbId(id)),
                        bind(dbChunkType(type)), now;
                }
            } else {
                // No DELETE is needed for a data chunk: the insert below replaces the row with the
                // same signature through the unique key. Only its path must be fetched first.
                session() << "SELECT path FROM PendingData WHERE DHT_ID = ? AND chunkType = ? AND signature = ?",
                    bind(dbId(id)), bind(dbChunkType(type)), bind(signature), into(replaced), now;
            }
            session() << "INSERT OR REPLACE INTO PendingData(DHT_ID, replicationCount, ownerID, signature, "
                         "chunkType, path, size) VALUES (?, ?, ?, ?, ?, ?, ?)",
                bind(dbId(id)), bind(replicationCount), bind(dbId(owner)), bind(signature), bind(dbChunkType(type)),
                bind(parked.path()), bind(size), now;
            // A rollback of the caller's transaction takes the new row back
            // after this add has kept its file: the file goes with it.
            PocoTransactionHelper::afterRollback(session(), [added = parked.path()] { removeFile(added); });
            // A rollback (the caller's too) brings the replaced rows back:
            // their files may go only once the commit made the change stick.
            PocoTransactionHelper::afterCommit(session(), [replaced, kept = parked.path()] {
                for (const std::string& path : replaced) {
                    // Should a replaced row name the same path as the new one, that file now
                    // belongs to the new row and must stay.
                    if (path != kept) {
                        removeFile(path);
                    }
                }
            });
        });
        if (!added) {
            return false;
        }
        // Reached only once the row is in. Each earlier exit, by return or exception, leaves the
        // file temporary.
        parked.keep();
    } catch (const Poco::Exception& e) {
        setLastError(e);
        return false;
    }
    return true;
}

bool PendingDataStore::findParkedFile(const DHTID& id, ChunkType type, const std::string& signature,
                                      ParkedFile& file) {
    // Cleared first, because an untouched path is how a missing row is recognised. Database errors
    // are thrown on to the caller, which must catch them.
    file = {};
    session() << "SELECT path, size FROM PendingData WHERE DHT_ID = ? AND chunkType = ? AND signature = ?",
        bind(dbId(id)), bind(dbChunkType(type)), bind(signature), into(file.path), into(file.size), now;
    return !file.path.empty();
}

bool PendingDataStore::readPendingData(const DHTID& id, ChunkType type, const std::string& signature,
                                       std::ostream& out) {
    try {
        ParkedFile file;
        if (!findParkedFile(id, type, signature, file)) {
            return false;
        }
        std::string path = file.path;
        // The recorded path has priority; the data folder is tried only when nothing is there. The
        // row keeps its old path, so the search is repeated on the next read.
        if (!fileExists(path)) {
            path = inDataFolder(file.path);
            if (path.empty() || !fileExists(path)) {
                throw Poco::FileNotFoundException("backing file missing");
            }
        }
        // Compared before the first byte is written, so a file of the wrong length leaves the
        // output untouched.
        if (fileSize(path) != file.size) {
            throw Poco::DataException("size mismatch");
        }
        std::ifstream in(path, std::ios::binary);
        // Catches a copy that stops early. Part of the chunk may then already be in the output, so
        // a caller must discard it on false.
        if (copyStream(in, out, {}) != static_cast<std::uint64_t>(file.size)) {
            throw Poco::IOException("failed to stream chunk data out");
        }
        return true;
    } catch (const Poco::Exception& e) {
        setLastError(e);
        return false;
    }
}

bool PendingDataStore::processPendingData(const DHTID& id, ChunkType type, const std::string& signature,
                                          const ChunkReader& reader) {
    try {
        ParkedFile file;
        if (!findParkedFile(id, type, signature, file)) {
            return false;
        }
        // Only the recorded path is used here, without the search in the data folder; a missing
        // file throws and ends as false with a last error.
        if (fileSize(file.path) != file.size) {
            throw Poco::DataException("size mismatch");
        }
        std::ifstream in(file.path, std::ios::binary);
        // The reader runs while the file is open, and neither row nor file is removed afterwards.
        // Its false is passed on without setting an error here, and exceptions other than Poco's
        // leave this method.
        return reader(file.size, in);
    } catch (const Poco::Exception& e) {
        setLastError(e);
        return false;
    }
}

bool PendingDataStore::deletePendingData(const DHTID& id, ChunkType type, const std::string& signature) {
    std::string path;
    const bool deleted = runCatching(*this, [&] {
        // The path has to be read before the DELETE, as it can't be found afterwards.
        session() << "SELECT path FROM PendingData WHERE DHT_ID = ? AND chunkType = ? AND signature = ?",
            bind(dbId(id)), bind(dbChunkType(type)), bind(signature), into(path), now;
        session() << "DELETE FROM PendingData WHERE DHT_ID = ? AND chunkType = ? AND signature = ?", bind(dbId(id)),
            bind(dbChunkType(type)), bind(signature), now;
    });
    // An empty path after success means that no row matched: the answer is true and no file is
    // touched.
    if (!deleted || path.empty()) {
        return deleted;
    }
    // The row is gone either way; the answer says whether the file went too.
    return runCatching(*this, [&] {
        Poco::File file(path);
        if (file.exists()) {
            file.remove();
        }
    });
}

bool PendingDataStore::getPendingData(const DHTID& id, ChunkType type, const std::string& signature,
                                      PendingData& data) {
    return runCatching(*this, [&] {
        selectRow(session(),
                  "SELECT " + kPendingDataColumns + " FROM PendingData WHERE DHT_ID = ? AND chunkType = ? AND "
                                                    "signature = ?",
                  data, dbId(id), dbChunkType(type), signature);
    });
}

bool PendingDataStore::getPendingDataForChunk(const DHTID& id, ChunkType type, std::vector<PendingData>& data) {
    return runCatching(*this, [&] {
        // The signature is left out, so a data chunk parked under three signatures appends three
        // records.
        appendRows(session(), "SELECT " + kPendingDataColumns + " FROM PendingData WHERE DHT_ID = ? AND chunkType = ?",
                   data, dbId(id), dbChunkType(type));
    });
}

bool PendingDataStore::getAllPendingData(std::vector<PendingData>& data) {
    return runCatching(*this, [&] {
        appendRows(session(), "SELECT DHT_ID, chunkType, ownerID, signature, replicationCount, size FROM PendingData",
                   data);
    });
}

bool PendingDataStore::getPendingDataCount(std::int32_t& count) {
    return runCatching(*this, [&] { session() << "SELECT COUNT(*) FROM PendingData", into(count), now; });
}

// 64-bit: more than 2 GiB may be parked.
bool PendingDataStore::getPendingDataTotalSize(std::int64_t& total) {
    return runCatching(*this, [&] {
        double sum = 0;
        // TOTAL gives 0.0 for an empty table, where SUM would give NULL. It answers as floating
        // point, hence the double, which holds whole byte counts exactly up to 2^53. Three chunks
        // of 1 GiB give 3221225472, beyond a 32-bit integer.
        session() << "SELECT TOTAL(size) FROM PendingData", into(sum), now;
        total = static_cast<std::int64_t>(sum);
    });
}

} // namespace zarv::data
