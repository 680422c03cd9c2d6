#include "fileprocessor/filechunker/FileChunker.h"

#include "fileprocessor/filechunker/FileEntry.h"
#include "fileprocessor/filechunker/SlicedFile.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/ChunkInfoStore.h"
#include "datastore/FileInfoStore.h"
#include "filemetadata/FileMetadata.h"
#include "network/ChunkCommands.h"
#include "platform/FileMetadataCalls.h"
#include "platform/ReadLockedFile.h"
#include "tasks/Task.h"
#include "utils/ExclusiveTemporaryFile.h"
#include "utils/Folders.h"
#include "utils/Logging.h"
#include "utils/NotificationCenter.h"

#include <Poco/Crypto/CryptoStream.h>
#include <Poco/Crypto/DigestEngine.h>
#include <Poco/DeflatingStream.h>
#include <Poco/DigestStream.h>
#include <Poco/Exception.h>

#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv {

namespace {

namespace files = platform::files;

constexpr std::size_t kBlockSize = 8192;

// Bytes read at once from the file; a look at a cancel between every few.
constexpr std::size_t kReadSize = 131072;
constexpr std::uint64_t kReadsBetweenCancelChecks = 2;

// Reads `length` bytes from `offset` of the descriptor in reads of kReadSize,
// handing each on; the byte count (short at the file's end or on an error).
// Stops early once `stopped` says so.
template <class OnBlock, class Stopped>
std::uint64_t readSlice(int descriptor, std::uint64_t offset, std::uint64_t length, OnBlock onBlock,
                        Stopped stopped) {
    // One buffer a thread: kept, as a fresh one would come from mmap every time.
    thread_local std::vector<char> block(kReadSize);
    std::uint64_t total = 0;
    for (std::uint64_t reads = 0; total < length; ++reads) {
        if (reads % kReadsBetweenCancelChecks == kReadsBetweenCancelChecks - 1 && stopped())
            break;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, length - total));
        const ssize_t got = ::pread(descriptor, block.data(), want, static_cast<off_t>(offset + total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        onBlock(block.data(), static_cast<std::size_t>(got));
        total += static_cast<std::uint64_t>(got);
    }
    return total;
}

} // namespace

ChunkSink defaultChunkSink(platform::SocketInterrupter* interrupter) {
    return [interrupter](const VaultRingID& pool, const DHTID& chunkID, std::int32_t size,
                         std::int32_t replicationCount, const UserID& owner, const std::string& originID,
                         const std::vector<std::string>& locations, std::istream& input) {
        return network::backup::commands::sendPutChunk(pool, chunkID, size, replicationCount, owner, originID,
                                                       ChunkTypeData, locations, input, interrupter);
    };
}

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
    std::shared_ptr<FilePolicy> pPolicy = makeFilePolicy(entry.exists ? entry.size : 0);
    poco_assert(pPolicy);
    return std::shared_ptr<FileChunker>(new FileChunker(std::move(pPolicy), fileInfo, identity, std::move(sink),
                                                        replicationCount, encryptionKeyID, job,
                                                        std::move(bytesProcessed), key, preferredLocations));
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

bool FileChunker::run() {
    try {
        return runSteps();
    } catch (const Poco::Exception& exception) {
        logException(exception);
        failureMode_ = kOther;
        // A version left at status 1 with some chunks could be taken for the
        // file's latest; it goes like on every other failure.
        if (versionAdded_) {
            try {
                abandonOwnVersion();
            } catch (const Poco::Exception& cleanup) {
                logException(cleanup);
            }
        }
        return false;
    }
}

bool FileChunker::runSteps() {
    if (!recorder_) {
        ownRecorder_ = std::make_unique<DirectVersionRecorder>(identity_);
        recorder_ = ownRecorder_.get();
    }
    const std::string& path = fileInfo_.sourcePath;
    const FileEntry entry = examineFile(path);
    if (!entry.exists)
        return recordDeletion();
    if (!entry.readable)
        return fail(kReadAccessDenied);

    // Holds the descriptor (and so the read lock); a link is not opened at all.
    std::optional<files::ReadLockedFile> file;
    readsContent_ = true;
    readStartSecond_ = coarseRealtimeSeconds();
    FileSnapshot opened = entry.snapshot;
    if (!entry.isLink) {
        file.emplace(path);
        if (!file->isOpen())
            return fail(kFailedToOpen);
        struct stat info {};
        if (::fstat(file->descriptor(), &info) != 0)
            return fail(kFailedToOpen);
        opened = FileSnapshot::of(info);
    }
    modifiedSecond_ = opened.modified.tv_sec;

    data::StoredFileVersion latest;
    if (!recorder_->readLatestVersion(fileInfo_.fileInfoGUID, latest))
        return fail(kDatabaseFailure);

    version_ = data::StoredFileVersion();
    version_.status = data::StoredFileVersion::StatusStoring;
    version_.state = data::StoredFileVersion::StateNormal;
    version_.skipState = data::StoredFileVersion::NotSkipped;
    version_.size = static_cast<std::uint64_t>(opened.size);
    version_.versionDate = Poco::DateTime();
    version_.origDateStored = Poco::DateTime(opened.modifiedTime());
    version_.permissions = static_cast<std::uint64_t>(fileInfo_.permissions);
    version_.encryptionKeyID = encryptionKeyID_;
    if (entry.isLink) {
        version_.symLinkPath = vrfm::getReparsePointTarget(path);
        version_.replicationCount = 1;
    } else {
        version_.replicationCount = replicationCount_;
    }

    if (isCancelling())
        return fail(kCanceled);
    if (!recorder_->addVersion(fileInfo_, version_))
        return fail(kDatabaseFailure);
    versionAdded_ = true;

    if (!entry.isLink) {
        if (opened.size != 0 && !chunkFile(file->descriptor(), static_cast<std::uint64_t>(opened.size)))
            return false;
        if (!unchangedSince(opened, file->descriptor()))
            return abandonChangedWhileRead();
    }

    version_.status = data::StoredFileVersion::StatusStored;
    if (!recorder_->completeVersion(fileInfo_, version_))
        return abandon(kDatabaseFailure);
    versionAdded_ = false;
    failureMode_ = kNotFailed;
    return true;
}

bool FileChunker::chunkFile(int descriptor, std::uint64_t size) {
    const std::uint64_t chunkSize = static_cast<std::uint64_t>(policy_->chunkSize());
    const std::uint64_t count = (size + chunkSize - 1) / chunkSize;
    sliceFailure_ = kNotFailed;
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
    const FailureMode failure = sliceFailure();
    if (failure == kFailedToOpen)
        return abandonChangedWhileRead();
    return abandon(failure == kNotFailed ? kOther : failure);
}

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

FileChunker::FailureMode FileChunker::makeSliceSteps(SlicedFile& sliced, std::uint64_t index, int descriptor,
                                                     std::uint64_t offset, std::uint64_t length) {
    if (isCancelling())
        return kCanceled;
    const auto stopped = [this] { return isCancelling(); };
    // First pass: the slice's SHA-1, the chunk's IV.
    Poco::Crypto::DigestEngine firstDigest("SHA1");
    const std::uint64_t firstCount = readSlice(
        descriptor, offset, length, [&](const char* block, std::size_t got) { firstDigest.update(block, got); },
        stopped);
    if (isCancelling())
        return kCanceled;
    // Shorter than the file was when opened: it changed.
    if (firstCount != length)
        return kFailedToOpen;
    const Poco::DigestEngine::Digest digest = firstDigest.digest();

    Poco::Crypto::Cipher::Ptr cipher = createChunkCipher(key_, digest);
    if (!cipher)
        return kCipherFailure;

    std::unique_ptr<ExclusiveTemporaryFile> temporary;
    try {
        temporary = std::make_unique<ExclusiveTemporaryFile>(getPrivateTemporaryPath());
    } catch (const Poco::FileException& exception) {
        logException(exception);
        return kTemporaryFileFailure;
    }
    std::iostream& staged = temporary->stream();

    // Second pass: the same bytes, compressed and encrypted into the
    // temporary file. Writers that take no lock are not kept out, so the
    // slice is digested again: a slice that changed between the passes
    // would not match its IV and digest.
    Poco::Crypto::DigestEngine storedDigest("SHA1");
    Poco::Crypto::DigestEngine plainDigest("SHA1");
    std::uint64_t count = 0;
    {
        Poco::DigestOutputStream digestOut(storedDigest, staged);
        Poco::Crypto::CryptoOutputStream encryptor(digestOut, cipher->createEncryptor(), kBlockSize);
        Poco::DeflatingOutputStream compressor(encryptor, Poco::DeflatingStreamBuf::STREAM_ZLIB,
                                               Z_DEFAULT_COMPRESSION);
        count = readSlice(
            descriptor, offset, length,
            [&](const char* block, std::size_t got) {
                plainDigest.update(block, got);
                compressor.write(block, static_cast<std::streamsize>(got));
                if (bytesProcessed_)
                    bytesProcessed_(static_cast<std::int32_t>(got));
            },
            stopped);
        if (isCancelling())
            return kCanceled;
        if (count != length)
            return kFailedToOpen;
        compressor.close();
        encryptor.close();
        digestOut.flush();
    }
    staged.flush();
    if (!staged)
        return kTemporaryFileFailure;
    if (plainDigest.digest() != digest)
        return kFailedToOpen;
    const std::streamoff storedSize = staged.tellp();

    data::ChunkInfo chunk;
    chunk.dataGUID = DHTID(Poco::DigestEngine::digestToHex(storedDigest.digest()));
    chunk.setPlainTextDigest(Poco::DigestEngine::digestToHex(digest));
    chunk.offsetInFile = offset;
    chunk.size = static_cast<std::int32_t>(count);
    data::StoredFileVersion version;
    bool recordFailed = false;
    // The rows in the file's order: the ordinal is the slice's place in it.
    if (!sliced.recordInTurn(index, [&] {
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
    temporary->rewind();
    // An upload the job's cancel cut short is no failure of the file.
    if (!sink_(identity_.vaultringID, chunk.dataGUID, static_cast<std::int32_t>(storedSize), replicationCount_,
               identity_.userID, originID, preferredLocations_, staged))
        return isCancelling() ? kCanceled : kSaveFailure;
    return kNotFailed;
}

void FileChunker::noteSliceFailure(FailureMode mode) {
    std::lock_guard<std::mutex> lock(sliceFailureLock_);
    if (sliceFailure_ == kNotFailed)
        sliceFailure_ = mode;
}

FileChunker::FailureMode FileChunker::sliceFailure() const {
    std::lock_guard<std::mutex> lock(sliceFailureLock_);
    return sliceFailure_;
}

bool FileChunker::unchangedSince(const FileSnapshot& opened, int descriptor) const {
    struct stat now {};
    if (::fstat(descriptor, &now) != 0 || !(FileSnapshot::of(now) == opened))
        return false;
    return files::statEntry(fileInfo_.sourcePath, now, files::Links::NoFollow) == 0 && FileSnapshot::of(now) == opened;
}

bool FileChunker::readAfterLastChange() const {
    return !readsContent_ || modifiedSecond_ < readStartSecond_;
}

bool FileChunker::abandonVersion(const VRIdentifier& identity, const data::StoredFileVersion& version) {
    Poco::Data::Session session = data::getBackupSession(identity);
    data::StoredFileVersionStore versions(&session);
    // A version left behind by pruning is older than its file's latest: the
    // file itself needs no new backup for it.
    data::StoredFileVersion latest;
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
    versionAdded_ = false;
    // Its rows may still wait for their group: the release needs them written.
    if (recorder_->commitRecorded(version_))
        abandonVersion(identity_, version_);
}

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

bool FileChunker::isCancelling() const {
    return job_ && job_->state() == Task::Cancelling;
}

bool FileChunker::fail(FailureMode mode) {
    failureMode_ = mode;
    return false;
}

bool FileChunker::abandon(FailureMode mode) {
    abandonOwnVersion();
    return fail(mode);
}

// As for a file another program holds open for writing: taken again by the next job.
bool FileChunker::abandonChangedWhileRead() {
    logTrace("file '" + fileInfo_.sourcePath + "' changed while it was read");
    return abandon(kFailedToOpen);
}


} // namespace zarv
