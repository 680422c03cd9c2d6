#pragma once

#include "fileprocessor/filechunker/ChunkCipher.h"
#include "fileprocessor/filechunker/ChunkSender.h"
#include "fileprocessor/filechunker/FileEntry.h"
#include "fileprocessor/filechunker/FilePolicy.h"
#include "fileprocessor/filechunker/VersionRecorder.h"

#include "datastore/StoredFileVersionStore.h"
#include "platform/ReadLockedFile.h"
#include "utils/Identifiers.h"

#include <Poco/Data/Session.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarv {

namespace platform {
class SocketInterrupter;
}

class Task;
class MadeChunk;
class RecentChunks;
class SliceExchange;
class SlicedFile;

namespace data {
class FileInfo;
}

// Receives one finished chunk: pool, chunk id, stored size, copies wanted,
// owner, origin id, preferred storage nodes, and a stream at the chunk's
// first byte. True when the chunk was accepted.
using ChunkSink = std::function<bool(const VaultRingID&, const DHTID&, std::int32_t, std::int32_t, const UserID&,
                                     const std::string&, const std::vector<std::string>&, std::istream&)>;
// Told the plaintext bytes of every block pushed into a chunk.
using BytesProcessedCallback = std::function<void(std::int32_t)>;

// The upload to the local storage service (PutChunk, chunk type 0 "Data";
// the origin id travels as the signature). An interrupter, when given, cuts
// an upload in flight short.
ChunkSink defaultChunkSink(platform::SocketInterrupter* interrupter = nullptr);

// Turns one catalog file into one stored version: every slice of the file
// (its size from the policy; slices may be made on several threads at once,
// their rows recorded in the file's order) is made into a chunk by ChunkMaker
// (read once, digested, compressed into one zlib stream, encrypted with
// AES-256-CBC in memory), recorded as a chunk row and handed to the sink under
// the SHA-1 of the stored bytes. The version is the file as it was: a file
// whose fstat (before the first slice, after the last) or lstat (after the
// last) differs, or that ends early, abandons it as a file another program
// writes (code 1). A missing file gets a deletion record;
// a link gets a version holding its target and no chunk. Created, run once, then
// read for its failure code. With a sender, a chunk made in memory is handed
// to it and the next slice begins at once; the version is completed (or
// abandoned) once every send of the file has ended, the file held open and
// checked unchanged until then.
class FileChunker {
public:
    enum FailureMode : std::int32_t {
        kNotFailed = 0,
        kFailedToOpen = 1,
        kDatabaseFailure = 2,
        kFileNotFound = 3,
        kReadAccessDenied = 4,
        kCanceled = 5,
        kCipherFailure = 6,
        kTemporaryFileFailure = 7,
        kSaveFailure = 8,
        kOther = 9,
    };

    // Empty when the record is not valid or the file exists and cannot be
    // read. The caller keeps the referenced arguments alive for the chunker's life.
    static std::shared_ptr<FileChunker> create(const data::FileInfo& fileInfo, const VRIdentifier& identity,
                                               ChunkSink sink, std::int32_t replicationCount,
                                               std::int32_t encryptionKeyID, Task* job,
                                               BytesProcessedCallback bytesProcessed,
                                               const std::vector<unsigned char>& key,
                                               const std::vector<std::string>& preferredLocations);

    // Where the version's rows go (set before run); by default each is
    // committed at once on a session of the identity.
    void recordThrough(VersionRecorder& recorder) { recorder_ = &recorder; }
    // A file of 10 MiB and more offers its slices there to the job's other
    // workers (set before run); without it, one thread makes them all.
    void shareSlicesThrough(SliceExchange& slices) { slices_ = &slices; }

    // Where chunks made in memory are sent (set before run); without it
    // each is sent on the thread that made it.
    void sendThrough(ChunkSender& sender) { sender_ = &sender; }
    // The job's recent chunks, where a small slice made before under the same
    // key is found instead of being made again (set before run).
    void reuseChunksFrom(RecentChunks& recent) { recent_ = &recent; }

    // Told once whether a version (or a deletion record) was completed.
    using Finished = std::function<void(bool completed)>;
    // True when a version (or a deletion record) was completed. Without a sender only.
    bool run();
    // Makes every slice; `finished` is told on this thread, or on the thread
    // that ended the file's last send. With a sender, a failed run leaves its
    // version to abandonLeftOver.
    void run(Finished finished);
    // After a failed run with a sender: releases the version it left (network
    // requests; never on the catalog's committing thread).
    void abandonLeftOver();

    // After a completed run: true when what was stored cannot miss a change,
    // a deletion record, or a version whose file was last modified in an
    // earlier whole second than its read began (the catalog keeps whole
    // seconds: a later write in the read's second could not be told apart).
    bool readAfterLastChange() const;

    std::int32_t failureMode() const { return failureMode_; }
    std::string failureModeText() const;
    static std::string failureModeText(std::int32_t mode);

    const std::shared_ptr<FilePolicy>& policy() const { return policy_; }

    // Releases the version's chunks at the storage service, then its rows
    // (StoredFileVersionStore::deleteFileVersion: no transaction is held
    // across the network), and marks its file changed unless the version is
    // older than the file's latest (one that pruning left behind). False when
    // the release failed: the rows stay. Any thread; the caller holds no
    // write transaction.
    static bool abandonVersion(const VRIdentifier& identity, const data::StoredFileVersion& version);

private:
    FileChunker(std::shared_ptr<FilePolicy> policy, const data::FileInfo& fileInfo, const VRIdentifier& identity,
                ChunkSink sink, std::int32_t replicationCount, std::int32_t encryptionKeyID, Task* job,
                BytesProcessedCallback bytesProcessed, const std::vector<unsigned char>& key,
                const std::vector<std::string>& preferredLocations);

    // Catches what a step throws: the file fails.
    template <class Step>
    bool guarded(Step step);
    bool runSteps();
    // Once every send ended: the version at status 2 when every chunk was
    // accepted and the file is as it was opened.
    bool completeVersion();
    // The send of a chunk whose place at the sender was taken, queued once
    // its row's commit returned; a row not written fails the file.
    void sendOnceRecorded(std::shared_ptr<MadeChunk> made, bool written, const data::StoredFileVersion& version,
                          const data::ChunkInfo& chunk);
    // The chunk handed to the sink under its id and origin id.
    bool putChunk(MadeChunk& made, const DHTID& chunkID, const std::string& originID);
    // A place taken (for `bytes`) whose chunk is not sent.
    void giveBackPlace(std::size_t bytes);
    void sendEnded(bool accepted);
    // Hands the chunk to the sender; false when it must be sent here.
    bool handToSender(const std::shared_ptr<MadeChunk>& made, const DHTID& chunkID, const std::string& originID);
    // Every slice of the file's `size` bytes, each stored as one chunk; with
    // slices shared, other workers may make some of them.
    bool chunkFile(int descriptor, std::uint64_t size);
    // One slice, on whichever worker took it; a failure is noted for the owner.
    bool makeSlice(SlicedFile& sliced, std::uint64_t index, int descriptor, std::uint64_t offset,
                   std::uint64_t length);
    FailureMode makeSliceSteps(SlicedFile& sliced, std::uint64_t index, int descriptor, std::uint64_t offset,
                               std::uint64_t length);
    // The first slice failure wins.
    void noteSliceFailure(FailureMode mode);
    FailureMode sliceFailure() const;
    // The open file and its path still match the snapshot taken when it was opened.
    bool unchangedSince(const FileSnapshot& opened, int descriptor) const;
    void abandonOwnVersion();
    bool recordDeletion();
    bool isCancelling() const;
    bool fail(FailureMode mode);
    bool abandon(FailureMode mode);
    bool abandonChangedWhileRead();

    std::shared_ptr<FilePolicy> policy_;
    const data::FileInfo& fileInfo_;
    const VRIdentifier& identity_;
    ChunkSink sink_;
    std::int32_t replicationCount_;
    Task* job_;
    BytesProcessedCallback bytesProcessed_;
    std::int32_t encryptionKeyID_;
    const std::vector<unsigned char>& key_;
    const std::vector<std::string>& preferredLocations_;
    std::int32_t failureMode_ = kOther;
    VersionRecorder* recorder_ = nullptr;
    SliceExchange* slices_ = nullptr;
    mutable std::mutex sliceFailureLock_;
    FailureMode sliceFailure_ = kNotFailed;
    std::unique_ptr<DirectVersionRecorder> ownRecorder_;
    ChunkSender* sender_ = nullptr;
    RecentChunks* recent_ = nullptr;
    PendingSends sends_;
    // Holds the descriptor (and so the read lock) until every send ended; a link is not opened at all.
    std::optional<platform::files::ReadLockedFile> file_;
    // What create found at the path, taken by the run that follows.
    std::optional<FileEntry> examined_;
    FileSnapshot opened_;

    data::StoredFileVersion version_;
    bool versionAdded_ = false;
    bool readsContent_ = false;
    std::time_t readStartSecond_ = 0;
    std::time_t modifiedSecond_ = 0;
};

} // namespace zarv
