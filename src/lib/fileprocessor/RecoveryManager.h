#pragma once

#include "datastore/ChunkInfoStore.h"
#include "datastore/FileInfoStore.h"
#include "ui_api/json/JobStatus.h"
#include "ui_api/json/RestoreRequest.h"
#include "utils/Identifiers.h"
#include "utils/StreamUtils.h"

#include <Poco/Crypto/OpenSSLInitializer.h>
#include <Poco/Data/Session.h>
#include <Poco/DateTime.h>
#include <Poco/Stopwatch.h>
#include <boost/noncopyable.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zarv {

class Task;

namespace data {
class StoredFileVersion;
} // namespace data

// One restore target, the folder its writes stay below, and its catalog
// entry's name and type.
struct RestoreTarget {
    RecoveryTarget target;
    std::string root;
    std::string name;
    data::FileInfo::Types type = data::FileInfo::NoType;
};

// A folder row the run recreates below its root: made 0700 while the run
// fills it, given the row's mode and modified time at the run's end when the
// run made it.
struct RestoreFolder {
    std::string path;
    std::string root;
    std::uint64_t permissions = 0;
    Poco::DateTime modified;
};

// A restore's work: the targets in their order, the folders beside them.
struct RestorePlan {
    std::list<RestoreTarget> targets;
    std::vector<RestoreFolder> folders;
};

class RestoreRoot;
struct RestoreRows;

// Thrown inside a restore run to abandon it when its task is cancelled.
class RecoveryCancelledException {};

// Fetches one stored chunk: (pool, chunk row, owner, origin id, output, progress) -> whole body received.
using RestoreChunkSource = std::function<bool(const VaultRingID&, const data::ChunkInfo&, const UserID&,
                                              const std::string&, std::ostream&, const StreamProgress&)>;

// The storage service's chunk download (data chunks, searched in the pool's nodes).
RestoreChunkSource defaultRestoreChunkSource();

// Performs one restore job on its task thread: recreates the plan's folders,
// fetches, decrypts, inflates and checks each chunk of each target's version
// into a private temporary file beside the destination, moves it into place
// with the version's mode and time, makes the links after every file, gives
// the folders it made their modes and times (deepest first), counts
// outcomes, reports progress and writes the summary event. Every write is
// relative to a folder descriptor reached below the target's root without
// following a link.
class RecoveryManager : private boost::noncopyable {
public:
    ~RecoveryManager();
    RecoveryManager(const VRIdentifier& requestingIdentity, const VRIdentifier& sourceIdentity,
                    const std::string& jobID, Task* task, const Poco::DateTime& startTime);

    void setChunkSource(RestoreChunkSource source) { chunkSource_ = std::move(source); }
    void recoverFiles(const RestorePlan& plan);

private:
    enum class Outcome { Restored, NotOverwritten, MissingData, DataError, Other, Nothing, LinkLater };

    std::uint64_t chooseVersions(const std::list<RestoreTarget>& targets);
    // Visits the targets in their order, a group read at a time: (index of
    // the group's first target, the group).
    template <class Visit>
    void forEachGroup(const std::list<RestoreTarget>& targets, Visit&& visit);
    const RestoreRoot& rootOf(const std::string& path);
    void makeFolders(const std::vector<RestoreFolder>& folders);
    void finishFolders(const std::vector<RestoreFolder>& folders);
    void recoverTargets(const std::list<RestoreTarget>& targets);
    Outcome recoverTarget(const RestoreTarget& target, const RestoreRows& rows, bool links);
    Outcome recoverEntry(const RestoreTarget& target, const RestoreRows& rows, bool links);
    Outcome recoverLink(const data::StoredFileVersion& version, int folder, const std::string& name,
                        const std::string& destination, bool overwrite);
    Outcome recoverFile(const RecoveryTarget& target, const data::StoredFileVersion& version, const data::ChunkInfoStore::ChunkList& chunks,
                        int folder, const std::string& name, const std::string& destination);
    std::uint64_t allowedModeBits() const;
    const std::vector<unsigned char>& keyFor(const data::StoredFileVersion& version);
    void count(Outcome outcome);
    void event(const std::string& text);
    void fileEvent(const std::string& format, const std::string& path);
    void onProgress(std::uint64_t bytes);
    void publish();
    void throwIfCancelling() const;
    std::string summaryText(const std::string& word) const;

    // Held for the run: without a holder OpenSSL's set-up (a reseed included)
    // runs again for the cipher of every chunk.
    Poco::Crypto::OpenSSLInitializer openSsl_;
    VRIdentifier requestingIdentity_;
    VRIdentifier sourceIdentity_;
    RestoreChunkSource chunkSource_;
    backup::RestoreJobStatus status_;
    std::string jobID_;
    Task* task_;
    Poco::Data::Session* eventSession_ = nullptr;  // the requesting identity's catalog, during a run
    Poco::Data::Session* sourceSession_ = nullptr; // the source identity's catalog, during a run
    std::uint64_t kbSinceReport_ = 0;
    std::uint64_t reportStep_ = 0;
    std::uint64_t pendingBytes_ = 0;
    std::map<std::int32_t, std::vector<unsigned char>> keys_; // by encryption type, for one run
    std::map<std::string, std::unique_ptr<RestoreRoot>> roots_; // by path, for one run
    std::set<std::string> createdFolders_;                      // as the roots note them
    std::vector<std::uint64_t> versionIDs_; // the version each target restores (0: none), by position
    std::int32_t restored_ = 0;
    std::int32_t notOverwritten_ = 0;
    std::int32_t missingData_ = 0;
    std::int32_t dataError_ = 0;
    std::int32_t other_ = 0;
};

} // namespace zarv
