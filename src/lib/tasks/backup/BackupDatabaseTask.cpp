/*
 * Backs up one catalog by copying it to a temporary file, encoding the copy into a second file and
 * sending that to the pool as a chunk. The constructor enters the task in a process-wide map and
 * the destructor removes it, which is how a second task for the same identity is refused and how
 * others can ask whether one exists. Once the copy has succeeded, a failure while encoding or
 * sending marks the catalog dirty again, so that the change is not lost to later checks.
 */
#include "tasks/backup/BackupDatabaseTask.h"

#include "datastore/BackupDatabaseCopy.h"
#include "datastore/BackupDatabaseState.h"
#include "network/ChunkCommands.h"
#include "usermgmt/MetaChunkCodec.h"
#include "utils/ExclusiveTemporaryFile.h"
#include "utils/Folders.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>

#include <map>
#include <memory>
#include <mutex>

namespace zarv::backup::tasks {

namespace {

// Guards the map below. Its pointers are only compared, not followed, so a lookup does not touch a
// task that is being destroyed.
std::mutex activeBackupTasksMutex;
std::map<VRIdentifier, const BackupDatabaseTask*> activeBackupTasks_;

constexpr std::int32_t kPoolReplicationCount = -1;

std::mutex makerMutex;
TemporaryFileMaker makerForTesting;

std::unique_ptr<ExclusiveTemporaryFile> makeTemporaryFile(const std::string& folder, const std::string& prefix) {
    {
        std::lock_guard<std::mutex> lock(makerMutex);
        // The maker runs with makerMutex held, so it must not call
        // setTemporaryFileMakerForTesting, which would lock the same mutex again. The block ends
        // the lock before an ordinary file is made.
        if (makerForTesting)
            return makerForTesting(folder, prefix);
    }
    return std::make_unique<ExclusiveTemporaryFile>(folder, prefix);
}

} // namespace

void setTemporaryFileMakerForTesting(TemporaryFileMaker maker) {
    std::lock_guard<std::mutex> lock(makerMutex);
    makerForTesting = std::move(maker);
}

BackupDatabaseTask::BackupDatabaseTask(const VRIdentifier& identity) : Task(DatabaseBackup), identity_(identity) {
    applySchedulingPolicy();
    std::lock_guard<std::mutex> lock(activeBackupTasksMutex);
    // When this throws, the destructor of the half-built object does not run, so the entry of the
    // task that already exists stays in place.
    if (!activeBackupTasks_.emplace(identity_, this).second)
        throw Poco::AssertionViolationException("a database backup task of this identity already exists",
                                                identity_.toString());
}

BackupDatabaseTask::~BackupDatabaseTask() {
    std::lock_guard<std::mutex> lock(activeBackupTasksMutex);
    const auto found = activeBackupTasks_.find(identity_);
    // Removes the entry only if it is this task's own.
    if (found != activeBackupTasks_.end() && found->second == this)
        activeBackupTasks_.erase(found);
}

bool isDatabaseBackupActive(const VRIdentifier& identity) {
    std::lock_guard<std::mutex> lock(activeBackupTasksMutex);
    return activeBackupTasks_.count(identity) != 0;
}

void BackupDatabaseTask::execute() {
    // A task cancelled before it starts leaves without copying, so the catalog's dirty mark is not
    // touched.
    if (state() == Cancelling)
        return;
    const std::string id = identity_.toString();
    logTrace("starting to store database backup for " + id);

    // Both files stay in the agent's private folder (the copy is a plain
    // catalog) and are removed by their guards on every way out.
    const std::string folder = getPrivateTemporaryPath();
    std::unique_ptr<ExclusiveTemporaryFile> copy;
    unsigned version = 0;
    // Stays false for an empty folder name, a copy that reports failure and a Poco exception
    // alike, so these share one error path. Exceptions of other kinds pass straight through.
    bool copied = false;
    try {
        if (!folder.empty()) {
            copy = makeTemporaryFile(folder, "catalog-");
            copied = data::copyBackupDatabase(identity_, copy->path(), version);
        }
    } catch (const Poco::Exception&) {
        // A catalog that cannot be opened is a failed copy like any other.
    }
    if (!copied) {
        logTrace("attempt to backup database for " + id + " failed.");
        throw Poco::Exception("failed to backup database");
    }

    // The copy cleared "IsDirty": every way out from here but a stored chunk
    // sets it again (while both files still exist).
    std::unique_ptr<ExclusiveTemporaryFile> chunk;
    // Making the chunk file belongs inside the try, since it too can fail after the copy. The
    // catch takes every exception type and rethrows it, so the task still ends as failed.
    try {
        chunk = makeTemporaryFile(folder, "chunk-");
        storeCopy(*copy, *chunk, version);
    } catch (...) {
        data::markBackupDatabaseDirty(identity_);
        throw;
    }
    logTrace("successfully stored database backup for " + id);
}

void BackupDatabaseTask::storeCopy(ExclusiveTemporaryFile& copy, ExclusiveTemporaryFile& chunk, unsigned version) {
    const std::string id = identity_.toString();
    MetaChunkCodec codec(identity_.vaultringID, id);
    std::string signature;
    std::int32_t size = 0;
    // Encoding has to begin at the first byte of the copy, wherever the stream stands after the
    // file was filled through its path.
    copy.rewind();
    if (!codec.encode(copy.stream(), static_cast<std::int32_t>(version), signature, chunk.stream(), size))
        throw Poco::Exception("unable to create database chunk to store for " + id + " - " + codec.lastError());

    // The encoder has just written to this stream; unless it is rewound, sending would start
    // behind the data. The request can only be built now, because the size and signature it
    // carries are results of the encoding.
    chunk.rewind();
    network::backup::commands::PutChunk put(identity_.vaultringID, DHTID(id), size, kPoolReplicationCount,
                                            identity_.userID, signature, ChunkTypeBackupDatabase, {}, chunk.stream());
    if (!put.sendRequest())
        throw Poco::Exception("unable to store database backup for " + id + " - " + put.lastError);
}

} // namespace zarv::backup::tasks
