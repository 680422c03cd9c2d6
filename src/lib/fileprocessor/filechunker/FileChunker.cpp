/*
 * Backs up one file as one version: the file is cut into slices, each made into an encrypted
 * chunk, recorded as a row and uploaded, while a path that is gone gets a deletion record.
 * `create` looks at the file and picks the slice size, and `run` adds the version as storing and
 * makes its slices. Once the last send has ended, a continuation compares the file with the
 * snapshot taken at its opening and marks the version stored. Slices and sends may end on
 * different threads, so they report through one first failure kept under a lock.
 */
#include "fileprocessor/filechunker/FileChunker.h"

#include "fileprocessor/filechunker/ChunkMaker.h"
#include "fileprocessor/filechunker/FileEntry.h"
#include "fileprocessor/filechunker/SlicedFile.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/ChunkInfoStore.h"
#include "datastore/FileInfoStore.h"
#include "filemetadata/FileMetadata.h"
#include "network/ChunkCommands.h"
#include "platform/FileMetadataCalls.h"
#include "tasks/Task.h"
#include "utils/Logging.h"
#include "utils/NotificationCenter.h"

#include <Poco/Exception.h>

#include <optional>
#include <unistd.h>

namespace zarv {

namespace {

namespace files = platform::files;

} // namespace

// The interrupter is captured as a bare pointer, so it must outlive every copy of the sink
// returned.
ChunkSink defaultChunkSink(platform::SocketInterrupter* interrupter) {
    return [interrupter](const VaultRingID& pool, const DHTID& chunkID, std::int32_t size,
                         std::int32_t replicationCount, const UserID& owner, const std::string& originID,
                         const std::vector<std::string>& locations, std::istream& input) {
        // The sink answers only true or false, so the cause of a failed upload is logged here or
        // lost.
        std::string failure;
        if (network::backup::commands::sendPutChunk(pool, chunkID, size, replicationCount, owner, originID,
                                                    ChunkTypeData, locations, input, interrupter, &failure))
            return true;
        logTrace("storing chunk " + chunkID.str() + " (" + std::to_string(size) + " bytes, " +
                 std::to_string(replicationCount) + " copies) failed: " + failure);
        return false;
    };
}

// Returns an empty pointer for an invalid record or a file that exists but can't be read. A
// missing file still gets a chunker, because its run is what records the deletion.
std::shared_ptr<FileChunker> FileChunker::create(const data::FileInfo& fileInfo, const VRIdentifier& identity,
                                                 ChunkSink sink, std::int32_t replicationCount,
                                                 std::int32_t encryptionKeyID, Task* job,
                                                 BytesProcessedCallback bytesProcessed,
                                                 const std::vector<unsigned char>& key,
                                                 const std::vector<std::string>& preferredLocations) {
    if (!fileInfo.isValid())
        return {};
    const FileEntry entry = examineFile(fileInfo.sourcePath);
    if (entry.exists && !entry.readable)
        return {};
    // The slice size follows the size seen now. If the file has another size when it is opened,
    // `chunkFile` keeps this slice size and only counts the slices anew.
    std::shared_ptr<FilePolicy> pPolicy = makeFilePolicy(entry.exists ? entry.size : 0);
    poco_assert(pPolicy);
    std::shared_ptr<FileChunker> chunker(new FileChunker(std::move(pPolicy), fileInfo, identity, std::move(sink),
                                                         replicationCount, encryptionKeyID, job,
                                                         std::move(bytesProcessed), key, preferredLocations));
    // Spares the first run a second look at the path; `runSteps` uses it up, so a later run looks
    // afresh.
    chunker->examined_ = entry;
    return chunker;
}

FileChunker::FileChunker(std::shared_ptr<FilePolicy> policy, const data::FileInfo& fileInfo,
                         const VRIdentifier& identity, ChunkSink sink, std::int32_t replicationCount,
                         std::int32_t encryptionKeyID, Task* job, BytesProcessedCallback bytesProcessed,
                         const std::vector<unsigned char>& key, const std::vector<std::string>& preferredLocations)
    : policy_(std::move(policy)), fileInfo_(fileInfo), identity_(identity), sink_(std::move(sink)),
      replicationCount_(replicationCount), job_(job), bytesProcessed_(std::move(bytesProcessed)),
      encryptionKeyID_(encryptionKeyID), key_(key), preferredLocations_(preferredLocations) {}

std::string FileChunker::failureModeText() const {
    return failureModeText(failureMode_);
}

std::string FileChunker::failureModeText(std::int32_t mode) {
    switch (mode) {
    case kNotFailed:
        return "not failed";
    case kFailedToOpen:
        return "failed to open file";
    case kDatabaseFailure:
        return "database failure";
    case kFileNotFound:
        return "file not found";
    case kReadAccessDenied:
        return "read access denied";
    case kCanceled:
        return "canceled";
    case kCipherFailure:
        return "failed to retrieve cipher key";
    case kTemporaryFileFailure:
        return "failed to write to temporary file";
    case kSaveFailure:
        return "failed to save";
    case kOther:
        return "other";
    default:
        return "unknown failure mode";
    }
}

// Only for use without a sender: no send is then ever counted in `sends_`, so the continuation
// runs on this thread before the inner call returns. With a sender it could run later and write to
// `completed` after this frame is gone.
bool FileChunker::run() {
    poco_assert(!sender_);
    bool completed = false;
    run([&completed](bool done) { completed = done; });
    return completed;
}

// The chunker must live until `finished` is called, possibly on a sending thread. Nothing of it is
// touched after that call, so `finished` may let go of it.
void FileChunker::run(Finished finished) {
    // A run that failed or threw still goes through `whenAllEnded`, because sends already queued
    // hold `this` and must end before the outcome is told.
    const bool made = guarded([this] { return runSteps(); });
    sends_.whenAllEnded([this, made, finished = std::move(finished)] {
        // A deletion record, or a run that failed, is complete as it is.
        const bool completed = made && versionAdded_ ? guarded([this] { return completeVersion(); }) : made;
        // Closed only now because `completeVersion` still compares the open descriptor with the
        // snapshot.
        file_.reset();
        finished(completed);
    });
}

// Runs `step` and turns its exception into a logged kOther failure. With a sender the version is
// left in place, as this may be a sending thread; `versionAdded_` stays set so that
// `abandonLeftOver` can release it.
template <class Step>
bool FileChunker::guarded(Step step) {
    try {
        return step();
    } catch (const Poco::Exception& exception) {
        logException(exception);
    } catch (const std::exception& exception) {
        logTrace("backing up '" + fileInfo_.sourcePath + "' failed: " + exception.what());
    }
    // A version left at status 1 with some chunks could be taken for the
    // file's latest; it goes like on every other failure.
    if (versionAdded_ && !sender_) {
        // A cleanup that throws a Poco exception is logged too, and the run still ends as kOther.
        try {
            abandonOwnVersion();
        } catch (const Poco::Exception& cleanup) {
            logException(cleanup);
        }
    }
    return fail(kOther);
}

// True means one of two things: with `versionAdded_` set, the version still needs
// `completeVersion` after its sends; without it, a deletion was recorded and nothing is left to
// do.
bool FileChunker::runSteps() {
    if (!recorder_) {
        ownRecorder_ = std::make_unique<DirectVersionRecorder>(identity_);
        recorder_ = ownRecorder_.get();
    }
    const std::string& path = fileInfo_.sourcePath;
    // The look create took moments ago stands for this run's; when the open
    // then fails, the entry is looked at again and taken as it is now.
    bool lookedJustNow = !examined_;
    FileEntry entry = examined_ ? *examined_ : examineFile(path);
    examined_.reset();
    // At most two passes. If the look came from `create` and the open fails, or the entry is a
    // link, the path is examined again and `lookedJustNow` is set; the second pass then ends in a
    // break or a return.
    for (;;) {
        if (!entry.exists)
            return recordDeletion();
        if (!entry.readable)
            return fail(kReadAccessDenied);
        // Taken before the open, so that a change made in the same second or later is not mistaken
        // by `readAfterLastChange` for one the read has surely seen.
        readStartSecond_ = coarseRealtimeSeconds();
        opened_ = entry.snapshot;
        if (!entry.isLink) {
            if (entry.isRegular)
                file_.emplace(path, files::ReadLockedFile::LookedAt::Regular);
            else
                file_.emplace(path); // refused, as nothing but a regular file is opened
            if (file_->isOpen()) {
                // The path may have been replaced since it was examined: size and times must be
                // those of the file really open, as the slices are cut from them.
                opened_ = FileSnapshot::of(file_->status());
                break;
            }
            file_.reset();
            if (lookedJustNow)
                return fail(kFailedToOpen);
        } else if (lookedJustNow) {
            break; // a link's status is its version's: looked at right before its target is read
        }
        entry = examineFile(path);
        lookedJustNow = true;
    }
    readsContent_ = true;
    modifiedSecond_ = opened_.modified.tv_sec;

    data::StoredFileVersion latest;
    if (!recorder_->readLatestVersion(fileInfo_.fileInfoGUID, latest))
        return fail(kDatabaseFailure);

    version_ = data::StoredFileVersion();
    version_.status = data::StoredFileVersion::StatusStoring;
    version_.state = data::StoredFileVersion::StateNormal;
    version_.skipState = data::StoredFileVersion::NotSkipped;
    version_.size = static_cast<std::uint64_t>(opened_.size);
    version_.versionDate = Poco::DateTime();
    version_.origDateStored = Poco::DateTime(opened_.modifiedTime());
    version_.permissions = static_cast<std::uint64_t>(fileInfo_.permissions);
    version_.encryptionKeyID = encryptionKeyID_;
    // A link's content is its target's path, kept in the version itself. `file_` stays empty for
    // it, so no chunk is made.
    if (entry.isLink) {
        version_.symLinkPath = vrfm::getReparsePointTarget(path);
        version_.replicationCount = 1;
    } else {
        version_.replicationCount = replicationCount_;
    }

    // The last point where a cancel leaves nothing to undo: the next step adds the version.
    if (isCancelling())
        return fail(kCanceled);
    if (!recorder_->addVersion(fileInfo_, version_))
        return fail(kDatabaseFailure);
    // From here on a failure has to release the version, at once or through `abandonLeftOver`.
    versionAdded_ = true;

    // Links and empty files have no chunks and go straight on to completion. When `chunkFile`
    // fails it has already set the failure mode.
    if (file_ && opened_.size != 0 && !chunkFile(file_->descriptor(), static_cast<std::uint64_t>(opened_.size)))
        return false;
    return true;
}

// Runs once no send is under way, so the failure read here is final and no upload can still fail
// after the version is marked stored.
bool FileChunker::completeVersion() {
    // A send that failed fails the file.
    const FailureMode failure = sliceFailure();
    if (failure != kNotFailed)
        return abandon(failure);
    // Checked after the last send: a change while the chunks were read or sent abandons the version.
    if (file_ && !unchangedSince(opened_, file_->descriptor()))
        return abandonChangedWhileRead();
    version_.status = data::StoredFileVersion::StatusStored;
    if (!recorder_->completeVersion(fileInfo_, version_))
        return abandon(kDatabaseFailure);
    // The version is now a finished one: left set, the flag would let `abandonLeftOver` delete it.
    versionAdded_ = false;
    failureMode_ = kNotFailed;
    return true;
}

// Makes the chunks of all slices and returns false with the version abandoned, or left for
// `abandonLeftOver`, when one fails. True does not yet mean uploaded: queued sends may still be
// under way.
bool FileChunker::chunkFile(int descriptor, std::uint64_t size) {
    const std::uint64_t chunkSize = static_cast<std::uint64_t>(policy_->chunkSize());
    // Rounded up, so the last slice may be short: 10 bytes in slices of 4 give (10 + 3) / 4 = 3
    // slices, of 4, 4 and 2 bytes.
    const std::uint64_t count = (size + chunkSize - 1) / chunkSize;
    sliceFailure_ = kNotFailed;
    // The lambda refers to this call's locals, so no slice may be made through it once `chunkFile`
    // has returned.
    auto sliced = std::make_shared<SlicedFile>(count, [&](SlicedFile& file, std::uint64_t index) {
        const std::uint64_t offset = index * chunkSize;
        return makeSlice(file, index, descriptor, offset, std::min(chunkSize, size - offset));
    });
    const bool shared = slices_ && count > 1 && size >= kLargeFileSize;
    if (shared)
        slices_->offer(sliced);
    const bool made = sliced->makeAll();
    if (shared)
        slices_->withdraw(sliced);
    if (made)
        return true;
    // For a slice this mode means that the file ended early or changed under the read, not that an
    // open failed.
    const FailureMode failure = sliceFailure();
    if (failure == kFailedToOpen)
        return abandonChangedWhileRead();
    return abandon(failure == kNotFailed ? kOther : failure);
}

// Runs one slice and notes its failure for the whole file. Standard exceptions end here as kOther,
// so they don't leave the thread that happens to make the slice.
bool FileChunker::makeSlice(SlicedFile& sliced, std::uint64_t index, int descriptor, std::uint64_t offset,
                            std::uint64_t length) {
    try {
        const FailureMode failure = makeSliceSteps(sliced, index, descriptor, offset, length);
        if (failure != kNotFailed)
            noteSliceFailure(failure);
        return failure == kNotFailed;
    } catch (const Poco::Exception& exception) {
        logException(exception);
    } catch (const std::exception& exception) {
        logTrace(std::string("a slice of '" + fileInfo_.sourcePath + "' failed: ") + exception.what());
    }
    noteSliceFailure(kOther);
    return false;
}

// A chunk takes one of three ways: with a place reserved, its row is handed over and the send
// follows the commit; else its row is written first and the chunk goes to the sender, or is
// uploaded on this thread. kNotFailed says only that this slice has no failure of its own to
// report: its send may still fail, or another slice may have stopped the file.
FileChunker::FailureMode FileChunker::makeSliceSteps(SlicedFile& sliced, std::uint64_t index, int descriptor,
                                                     std::uint64_t offset, std::uint64_t length) {
    if (isCancelling())
        return kCanceled;
    // Another slice's send failed: the file stops.
    if (const FailureMode failure = sliceFailure(); failure != kNotFailed)
        return failure;
    // Shared because a queued send outlives this call; the chunk's memory stays taken from the
    // budget until the last holder lets go.
    auto made = std::make_shared<MadeChunk>();
    ChunkMaker maker(key_, bytesProcessed_, [this] { return isCancelling(); }, ChunkBytesBudget::shared(), recent_);
    switch (maker.make(descriptor, offset, length, *made)) {
    case ChunkMaker::Outcome::Made:
        break;
    case ChunkMaker::Outcome::Cancelled:
        return kCanceled;
    case ChunkMaker::Outcome::Changed:
        return kFailedToOpen;
    case ChunkMaker::Outcome::CipherFailure:
        return kCipherFailure;
    case ChunkMaker::Outcome::StagingFailure:
        return kTemporaryFileFailure;
    }

    data::ChunkInfo chunk;
    chunk.dataGUID = DHTID(made->idHex());
    chunk.setPlainTextDigest(made->plainDigestHex());
    chunk.offsetInFile = offset;
    // The row holds the plaintext's size, while the upload and the sender's byte bound go by the
    // stored size, after compression and padding.
    chunk.size = static_cast<std::int32_t>(made->plainSize());
    // With room at the senders, the chunk goes to them once its row is
    // committed, and this worker goes on at once.
    const auto bytes = static_cast<std::size_t>(made->storedSize());
    // `reserve` is asked last because a place taken must be used or given back.
    if (sender_ && !made->staged() && sender_->reserve(bytes)) {
        // Counted before the row is handed over: its callback may run on another thread and end
        // the send before this one goes on, and `end` must find it counted.
        sends_.begin();
        bool queued = false;
        try {
            sliced.recordInTurn(index, [&] {
                // The callback may come after this worker has left the slice, so it holds the
                // chunk itself and takes the version and row as passed to it, not from this frame.
                recorder_->addChunkThen(version_, chunk, [this, made](bool written,
                                                                      const data::StoredFileVersion& version,
                                                                      const data::ChunkInfo& row) mutable {
                    sendOnceRecorded(std::move(made), written, version, row);
                });
                queued = true;
                return true;
            });
        } catch (...) {
            // A place kept would leave the sender's `drain` waiting for good, and the send begun
            // above would hold back the file's outcome.
            giveBackPlace(bytes);
            throw;
        }
        // Else another slice's failure stopped the file (it reports its own).
        if (!queued)
            giveBackPlace(bytes);
        // A queued chunk ends as its send does (a cancel drops it unsent; one
        // the service accepted counts); the next slice looks at the cancel.
        return kNotFailed;
    }

    data::StoredFileVersion version;
    bool recordFailed = false;
    // The rows in the file's order: the ordinal is the slice's place in it.
    if (!sliced.recordInTurn(index, [&] {
            // Worked on as a copy: `version_` keeps its former value when the row fails, and the
            // copy can be read after the turn, when another slice may be changing `version_`.
            version = version_;
            recordFailed = !recorder_->addChunk(version, chunk);
            if (!recordFailed)
                version_ = version;
            return !recordFailed;
        }))
        // Else another slice's failure stopped the file: it reports its own.
        return recordFailed ? kDatabaseFailure : kNotFailed;
    if (isCancelling())
        return kCanceled;

    const std::string originID = data::makeChunkOriginID(version, chunk);
    // The sender uploads on this very thread when its queue is full; either way the result arrives
    // through `sendEnded`, not here.
    if (handToSender(made, chunk.dataGUID, originID))
        return kNotFailed;
    // An upload the job's cancel cut short is no failure of the file.
    if (!putChunk(*made, chunk.dataGUID, originID))
        return isCancelling() ? kCanceled : kSaveFailure;
    return kNotFailed;
}

// Follows the row's commit: queues the upload when the row was written, else fails the file and
// returns the place.
void FileChunker::sendOnceRecorded(std::shared_ptr<MadeChunk> made, bool written,
                                   const data::StoredFileVersion& version, const data::ChunkInfo& chunk) {
    // Perhaps on the catalog's committing thread: the send is only queued.
    const auto bytes = static_cast<std::size_t>(made->storedSize());
    if (!written) {
        // Noted before the place goes back: that may end the file's last send and start
        // `completeVersion`, which must see this failure.
        noteSliceFailure(kDatabaseFailure);
        giveBackPlace(bytes);
        return;
    }
    // `bytes` has to equal what was reserved, since the sender takes it off its held bytes at the
    // end. It was read above because `made` is moved away here.
    sender_->sendReserved({[this, made = std::move(made), chunkID = chunk.dataGUID,
                            originID = data::makeChunkOriginID(version, chunk)] {
                               return putChunk(*made, chunkID, originID);
                           },
                           [this](bool accepted) { sendEnded(accepted); }, bytes});
}

bool FileChunker::putChunk(MadeChunk& made, const DHTID& chunkID, const std::string& originID) {
    if (sink_(identity_.vaultringID, chunkID, static_cast<std::int32_t>(made.storedSize()), replicationCount_,
              identity_.userID, originID, preferredLocations_, made.stream()))
        return true;
    // The cause is the upload's own line, just before.
    logTrace("backing up '" + fileInfo_.sourcePath + "': chunk " + chunkID.str() + " was not stored" +
             (isCancelling() ? " (the job is cancelled)" : ""));
    return false;
}

// Undoes both `reserve` and `begin` with a send that uploads nothing. For a place of 5000 bytes,
// queueing it lowers the reserved places by one, and its end takes the 5000 off the held bytes.
// The false result is ignored: whatever stopped the chunk is reported elsewhere.
void FileChunker::giveBackPlace(std::size_t bytes) {
    // Ended on a sending thread like any send: the file's outcome never runs on the caller's.
    sender_->sendReserved({[] { return false; }, [this](bool) { sends_.end(); }, bytes});
}

void FileChunker::sendEnded(bool accepted) {
    // An upload the job's cancel cut short is no failure of the file.
    if (!accepted)
        noteSliceFailure(isCancelling() ? kCanceled : kSaveFailure);
    // Must come last: ending the final send runs the continuation, which reads the failure noted
    // above and may let go of this chunker.
    sends_.end();
}

// True when the sender took the chunk, with its outcome left to `sendEnded`; false when the caller
// has to upload it.
bool FileChunker::handToSender(const std::shared_ptr<MadeChunk>& made, const DHTID& chunkID,
                               const std::string& originID) {
    // A staged chunk holds a file of the private folder: its worker sends it.
    if (!sender_ || made->staged())
        return false;
    // Before `send`, which may finish the upload before it returns.
    sends_.begin();
    sender_->send({[this, made, chunkID, originID] { return putChunk(*made, chunkID, originID); },
                   [this](bool accepted) { sendEnded(accepted); }, static_cast<std::size_t>(made->storedSize())});
    return true;
}

// The first failure stays, as later ones often only follow from it: after a kCipherFailure, a
// kSaveFailure from another slice's send changes nothing.
void FileChunker::noteSliceFailure(FailureMode mode) {
    std::lock_guard<std::mutex> lock(sliceFailureLock_);
    if (sliceFailure_ == kNotFailed)
        sliceFailure_ = mode;
}

FileChunker::FailureMode FileChunker::sliceFailure() const {
    std::lock_guard<std::mutex> lock(sliceFailureLock_);
    return sliceFailure_;
}

// Both looks are needed: the descriptor shows writes to the file that was read, the path shows
// that another file or a link has taken its place. A failed look counts as a change.
bool FileChunker::unchangedSince(const FileSnapshot& opened, int descriptor) const {
    struct stat now {};
    if (::fstat(descriptor, &now) != 0 || !(FileSnapshot::of(now) == opened))
        return false;
    return files::statEntry(fileInfo_.sourcePath, now, files::Links::NoFollow) == 0 && FileSnapshot::of(now) == opened;
}

// Times are compared in whole seconds. A file modified in second 100 and read from second 100 on
// may change again within that second unnoticed, so the answer is false; read from second 101 on,
// it is true.
bool FileChunker::readAfterLastChange() const {
    return !readsContent_ || modifiedSecond_ < readStartSecond_;
}

bool FileChunker::abandonVersion(const VRIdentifier& identity, const data::StoredFileVersion& version) {
    Poco::Data::Session session = data::getBackupSession(identity);
    data::StoredFileVersionStore versions(&session);
    // A version left behind by pruning is older than its file's latest: the
    // file itself needs no new backup for it.
    data::StoredFileVersion latest;
    // Asked before the delete, after which another version would be the latest. With versions 4
    // and 7, dropping 7 marks the file as changed and dropping 4 does not. If the latest can't be
    // read, the file is marked, at the cost of a needless backup.
    const bool ofCurrentContent = !versions.getLatestFileVersion(version.fileInfoGUID, latest) ||
                                  !latest.isValid() || latest.id == version.id;
    const bool released = versions.deleteFileVersion(identity, version);
    data::FileInfoStore files(&session);
    data::FileInfo file;
    if (ofCurrentContent && files.getFileInfo(version.fileInfoGUID, file) && file.isValid())
        files.setHasChanged(file.fileInfoGUID, true);
    return released;
}

void FileChunker::abandonOwnVersion() {
    // Cleared first, so that a release that throws is not tried a second time by `guarded` or
    // `abandonLeftOver`.
    versionAdded_ = false;
    // Its rows may still wait for their group: the release needs them written.
    if (recorder_->commitRecorded(version_))
        abandonVersion(identity_, version_);
}

// Records that the file is gone. `versionAdded_` stays unset, so `run` takes the record as
// complete and a later failure has no version to release.
bool FileChunker::recordDeletion() {
    data::StoredFileVersion latest;
    if (!recorder_->readLatestVersion(fileInfo_.fileInfoGUID, latest))
        return fail(kDatabaseFailure);
    data::StoredFileVersion deletion;
    deletion.status = data::StoredFileVersion::StatusDeleted;
    deletion.state = data::StoredFileVersion::StateNormal;
    deletion.skipState = data::StoredFileVersion::NotSkipped;
    deletion.size = 0;
    deletion.versionDate = Poco::DateTime();
    deletion.replicationCount = replicationCount_;
    if (isCancelling())
        return fail(kCanceled);
    if (!recorder_->addDeletion(fileInfo_, deletion))
        return fail(kDatabaseFailure);
    failureMode_ = kNotFailed;
    return true;
}

// Without a job there is nothing to cancel. The state is read anew at each call, so slices and
// sends under way notice a cancel at their next check.
bool FileChunker::isCancelling() const {
    return job_ && job_->state() == Task::Cancelling;
}

// Returns false so that a caller can set the mode and leave in one statement.
bool FileChunker::fail(FailureMode mode) {
    failureMode_ = mode;
    return false;
}

bool FileChunker::abandon(FailureMode mode) {
    // With a sender, whoever is told the outcome releases it, off the sending threads.
    if (!sender_)
        abandonOwnVersion();
    return fail(mode);
}

// For use after `finished` was told, when no send can still refer to the version. Does nothing
// once the version is stored or released, so calling it again does no harm.
void FileChunker::abandonLeftOver() {
    if (versionAdded_)
        abandonOwnVersion();
}

// As for a file another program holds open for writing: taken again by the next job.
bool FileChunker::abandonChangedWhileRead() {
    logTrace("file '" + fileInfo_.sourcePath + "' changed while it was read");
    // Reported as a failed open, the same mode as for a file that could not be opened at all.
    return abandon(kFailedToOpen);
}


} // namespace zarv
