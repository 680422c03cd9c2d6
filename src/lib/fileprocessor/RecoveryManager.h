#pragma once

#include "datastore/ChunkInfoStore.h"
#include "ui_api/json/JobStatus.h"
#include "ui_api/json/RestoreRequest.h"
#include "utils/Identifiers.h"
#include "utils/StreamUtils.h"

#include <Poco/Crypto/OpenSSLInitializer.h>
#include <Poco/Data/Session.h>
#include <Poco/Stopwatch.h>
#include <boost/noncopyable.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace zarv {

class Task;

namespace data {
class FileInfo;
class StoredFileVersion;
} // namespace data

// Thrown inside a restore run to abandon it when its task is cancelled.
class RecoveryCancelledException {};

// Fetches one stored chunk: (pool, chunk row, owner, origin id, output, progress) -> whole body received.
using RestoreChunkSource = std::function<bool(const VaultRingID&, const data::ChunkInfo&, const UserID&,
                                              const std::string&, std::ostream&, const StreamProgress&)>;

// The storage service's chunk download (data chunks, searched in the pool's nodes).
RestoreChunkSource defaultRestoreChunkSource();

// The newest stored (status 2) version of a file: its number when versionNum
// is 0, else that number only when it is stored. False when there is none.
bool findRestorableVersion(Poco::Data::Session& session, const std::string& fileInfoGUID, std::int32_t versionNum,
                           data::StoredFileVersion& out);

// Performs one restore job on its task thread: fetches, decrypts, inflates
// and checks each chunk of each target's version into a private temporary
// file beside the destination, moves it into place, restores mode and times,
// counts outcomes, reports progress and writes the summary event.
class RecoveryManager : private boost::noncopyable {
public:
    RecoveryManager(const VRIdentifier& requestingIdentity, const VRIdentifier& sourceIdentity,
                    const std::string& jobID, Task* task, const Poco::DateTime& startTime);

    void setChunkSource(RestoreChunkSource source) { chunkSource_ = std::move(source); }
    void recoverFiles(const std::list<RecoveryTarget>& targets);

private:
    enum class Outcome { Restored, NotOverwritten, MissingData, DataError, Other, Nothing };

    std::uint64_t totalKilobytes(const std::list<RecoveryTarget>& targets);
    Outcome recoverTarget(const RecoveryTarget& target);
    Outcome recoverEntry(const RecoveryTarget& target, const data::FileInfo& entry);
    Outcome recoverLink(const data::FileInfo& entry, const data::StoredFileVersion& version,
                        const std::string& destination, bool overwrite);
    Outcome recoverFile(const RecoveryTarget& target, const data::FileInfo& entry,
                        const data::StoredFileVersion& version, const std::string& folder,
                        const std::string& destination);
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
    std::int32_t restored_ = 0;
    std::int32_t notOverwritten_ = 0;
    std::int32_t missingData_ = 0;
    std::int32_t dataError_ = 0;
    std::int32_t other_ = 0;
};

} // namespace zarv
