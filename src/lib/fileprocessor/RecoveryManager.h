#pragma once

#include "datastore/ChunkInfoStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "fileprocessor/RestorePlan.h"
#include "ui_api/json/JobStatus.h"
#include "ui_api/json/RestoreRequest.h"
#include "utils/Identifiers.h"
#include "utils/StreamUtils.h"
#include "utils/WorkerThreads.h"

#include <Poco/Crypto/OpenSSLInitializer.h>
#include <Poco/Data/Session.h>
#include <Poco/DateTime.h>
#include <Poco/Stopwatch.h>
#include <boost/noncopyable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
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

class FolderDescriptor;
class RestoreRoot;
struct RestoreRows;

// Bounds the memory of the chunks a restore's workers fetch ahead, across
// all of them: a buffer is lent only while the buffers held fit the budget
// (a worker refused one streams its chunk when it comes to it). Buffers given
// back are kept for the next chunks, so a chunk needs no fresh pages, and
// dropped when a larger one needs their room.
class RestoreFetchBudget : private boost::noncopyable {
public:
    explicit RestoreFetchBudget(std::size_t bytes) : budget_(bytes) {}

    // An empty buffer of at least `size` bytes' capacity, given back when
    // the last copy ends; nullptr when the budget has no room for it. Every
    // buffer must be given back before the budget ends.
    std::shared_ptr<std::string> take(std::size_t size);
    // The capacity of the buffers lent and kept.
    std::size_t held() const;

private:
    void giveBack(std::string* buffer);

    const std::size_t budget_;
    mutable std::mutex lock_;
    std::vector<std::string> kept_;
    std::size_t held_ = 0;
};

// Thrown inside a restore run to abandon it when its task is cancelled.
class RecoveryCancelledException {};

// Fetches one stored chunk: (pool, chunk row, owner, origin id, output, progress) -> whole body received.
using RestoreChunkSource = std::function<bool(const VaultRingID&, const data::ChunkInfo&, const UserID&,
                                              const std::string&, std::ostream&, const StreamProgress&)>;

// The storage service's chunk download (data chunks, searched in the pool's nodes).
RestoreChunkSource defaultRestoreChunkSource();

// Performs one restore job: recreates the plan's folders, then its workers
// (backupWorkerCount() of them) each fetch, decrypt, inflate and check each
// chunk of one target's version at a time (the next chunk fetched while the
// one before is written) into a private temporary file beside the
// destination and move it into place with the version's mode and time. The
// task thread reads the catalog, hands out the files, makes the links after
// every file, gives the folders it made their modes and times (deepest
// first), counts outcomes, reports progress and writes the events and the
// summary. Every write is relative to a folder descriptor reached below the
// target's root without following a link.
class RecoveryManager : private boost::noncopyable {
public:
    ~RecoveryManager();
    RecoveryManager(const VRIdentifier& requestingIdentity, const VRIdentifier& sourceIdentity,
                    const std::string& jobID, Task* task, const Poco::DateTime& startTime);

    void setChunkSource(RestoreChunkSource source) { chunkSource_ = std::move(source); }
    void recoverFiles(const RestorePlan& plan);

private:
    enum class Outcome { Restored, NotOverwritten, MissingData, DataError, Other, Nothing, LinkLater, InWork, Cancelled };

    // A file handed to a worker: everything it needs, its folder's
    // descriptor shared with the run (never a path).
    struct FileWork {
        RestoreTarget target;
        data::StoredFileVersion version;
        data::ChunkInfoStore::ChunkList chunks;
        std::shared_ptr<const FolderDescriptor> folder;
        std::string name;
        std::string destination;
        std::shared_ptr<const std::vector<unsigned char>> key;
    };
    struct FinishedFile {
        Outcome outcome;
        std::string destination;
        std::vector<std::string> events;
    };
    struct FetchedChunk {
        bool received = false;
        bool tooLong = false; // more bytes than the chunk can have: corrupt
        std::shared_ptr<std::string> bytes;
    };
    // The chunk fetching of a run: its budget and its threads (one a
    // worker: a worker waits for its fetch before it asks for the next).
    struct ChunkPrefetch {
        ChunkPrefetch(std::size_t budget, std::size_t threads) : budget(budget), threads(threads) {}
        RestoreFetchBudget budget;
        WorkerThreads threads; // joined before the budget ends
    };

    std::uint64_t chooseVersions(const RestoreTargetList& targets);
    // Visits the targets in their order, a group read at a time: (index of
    // the group's first target, the group).
    template <class Visit>
    void forEachGroup(const RestoreTargetList& targets, Visit&& visit);
    const RestoreRoot& rootOf(const std::string& path);
    std::shared_ptr<const FolderDescriptor> folderFor(const std::string& root, const std::string& path,
                                                      std::string& refused, bool& made);
    void makeFolders(const std::vector<RestoreFolder>& folders);
    void finishFolders(const std::vector<RestoreFolder>& folders);
    void recoverTargets(const RestoreTargetList& targets);
    void hand(WorkerThreads& workers, std::unique_ptr<FileWork> work);
    void takeFinishedFiles(std::size_t wanted);
    void waitForFiles();
    void finish(Outcome outcome);
    Outcome recoverTarget(const RestoreTarget& target, const RestoreRows& rows, bool links,
                          std::unique_ptr<FileWork>& work);
    Outcome recoverEntry(const RestoreTarget& target, const RestoreRows& rows, bool links,
                         std::unique_ptr<FileWork>& work);
    Outcome recoverLink(const data::StoredFileVersion& version, int folder, const std::string& name,
                        const std::string& destination, bool overwrite);
    Outcome recoverFile(const FileWork& work, std::vector<std::string>& events);
    std::future<FetchedChunk> fetchAhead(const data::StoredFileVersion& version, const data::ChunkInfo& chunk);
    std::uint64_t allowedModeBits() const;
    std::shared_ptr<const std::vector<unsigned char>> keyFor(const data::StoredFileVersion& version);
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
    std::size_t workerCount_;
    Poco::Data::Session* eventSession_ = nullptr;  // the requesting identity's catalog, during a run
    Poco::Data::Session* sourceSession_ = nullptr; // the source identity's catalog, during a run
    std::uint64_t kbSinceReport_ = 0;
    std::uint64_t reportStep_ = 0;
    std::uint64_t pendingBytes_ = 0;
    std::map<std::int32_t, std::shared_ptr<const std::vector<unsigned char>>> keys_; // by encryption type, for one run
    std::map<std::string, std::unique_ptr<RestoreRoot>> roots_; // by path, for one run
    std::set<std::string> createdFolders_;                      // as the roots note them
    std::vector<std::uint64_t> versionIDs_; // the version each target restores (0: none), by position
    // The folder of the last file handed out, for the files after it.
    std::shared_ptr<const FolderDescriptor> folderCache_;
    std::string folderCacheRoot_;
    std::string folderCachePath_;
    bool folderCacheMade_ = false;
    // Files in work, as the run's thread counts them.
    std::size_t filesInWork_ = 0;
    std::multiset<std::string> destinationsInWork_;
    // What the workers hand back: finished files, and plaintext bytes written.
    std::mutex finishedLock_;
    std::condition_variable finishedSignal_;
    std::deque<FinishedFile> finished_;
    std::size_t wakeAt_ = SIZE_MAX; // finished files that wake the run's thread, while it waits
    std::atomic<std::uint64_t> bytesWritten_{0};
    std::int32_t restored_ = 0;
    std::int32_t notOverwritten_ = 0;
    std::int32_t missingData_ = 0;
    std::int32_t dataError_ = 0;
    std::int32_t other_ = 0;
    // During a run; last, so that its fetches end before what they use.
    std::unique_ptr<ChunkPrefetch> prefetch_;
};

} // namespace zarv
