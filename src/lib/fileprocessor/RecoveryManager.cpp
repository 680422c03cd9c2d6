#include "fileprocessor/RecoveryManager.h"

#include "fileprocessor/RestoreCatalogReader.h"
#include "fileprocessor/RestoreRoot.h"
#include "fileprocessor/filechunker/ChunkCipher.h"
#include "fileprocessor/filechunker/ChunkInflater.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/EventLogStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "filemetadata/FileMetadata.h"
#include "network/ChunkCommands.h"
#include "tasks/Task.h"
#include "platform/FileMetadataCalls.h"
#include "utils/Logging.h"
#include "utils/NotificationCenter.h"
#include "utils/RegistrySettings.h"
#include "utils/WorkerThreads.h"

#include <Poco/Crypto/CryptoStream.h>
#include <Poco/Crypto/DigestEngine.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <fcntl.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv {

namespace {

constexpr auto kJobEvent = data::EventLogEntry::kJobEvent;
constexpr std::size_t kDecryptBufferSize = 8192;
// Plaintext is written to the file in blocks of this size.
constexpr std::size_t kWriteBlockSize = 64 * 1024;
constexpr std::size_t kTargetsPerRead = 256;
// Small files take a worker well under a millisecond: the window covers a
// group's catalog read on the run's thread without leaving the workers idle.
constexpr std::size_t kFilesInWorkPerWorker = 8;
// A chunk recorded at this size or less is fetched ahead into memory while
// the chunk before it is written, when the run's budget has room for it; any
// other streams as it arrives. The budget is all workers' together: with
// several workers the service is kept busy anyway, and more chunks fetched
// ahead only cost memory (here and at the service), not time.
constexpr std::int32_t kFetchAheadLimit = 1024 * 1024;
constexpr std::size_t kFetchAheadBudget = 2 * 1024 * 1024 + 64 * 1024;

// The most bytes a chunk of this plaintext size can be stored as: its zlib stream adds
// less than one byte per kilobyte and a few bytes of its own, AES-CBC at most
// a block of padding.
std::size_t storedSizeLimit(const data::ChunkInfo& chunk) {
    const auto size = static_cast<std::size_t>(std::max(chunk.size, 0));
    return size + size / 1024 + 64;
}

// An output stream buffer without a buffer of its own: a byte put alone goes
// through xsputn like any other.
class UnbufferedSink : public std::streambuf {
protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }
};

// The plaintext end of a chunk's write pipeline: inflates the zlib stream it
// is given (on the thread's fast inflater), digests and counts the plaintext
// and appends it to the file, a block (the buffer it is given) at a time. It
// refuses to go past the chunk's recorded size, so a corrupt or hostile chunk
// cannot fill the disk, and a chunk that inflates to less is corrupt too.
class ChunkPlaintextSink : public UnbufferedSink {
public:
    ChunkPlaintextSink(std::ostream& file, std::uint64_t size, char* block, std::size_t blockSize)
        : file_(file), size_(size), block_(block), blockSize_(blockSize) {}

    // Writes the plaintext held back: once the chunk's bytes are all given.
    // A stream that ended short of the chunk's recorded size is no valid chunk.
    void finish() {
        if (failed_)
            return;
        if (ended_ && written_ != size_)
            failCorrupt();
        else if (!writeHeld())
            fail();
    }
    // Bytes written since the last call.
    std::uint64_t takeCount() { return std::exchange(count_, 0); }
    // Plaintext bytes of the chunk so far.
    std::uint64_t written() const { return written_; }
    // True unless the data was no complete zlib stream within the limit.
    bool complete() const { return !failed_ && ended_; }
    // The bytes arrived but are no valid chunk: they don't inflate, inflate
    // to another size than the chunk's recorded one or go on after the stream's end.
    bool corrupt() const { return corrupt_; }
    std::string digest() { return Poco::DigestEngine::digestToHex(digest_.digest()); }

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        return feed(data, static_cast<std::size_t>(size)) ? size : 0;
    }

private:
    bool feed(const char* data, std::size_t size) {
        if (failed_)
            return false;
        if (ended_)
            return size == 0 || failCorrupt(); // bytes after the stream's end
        return inflateStep(data, size);
    }
    // Inflates what arrived into the block, a full block written at once.
    bool inflateStep(const char* data, std::size_t size) {
        inflater_.give(reinterpret_cast<const unsigned char*>(data), size);
        while (!ended_) {
            char* const out = block_ + held_;
            std::size_t produced = 0;
            const ChunkInflater::Result result =
                inflater_.inflate(reinterpret_cast<unsigned char*>(out), blockSize_ - held_, produced);
            if (result == ChunkInflater::Result::Corrupt)
                return failCorrupt();
            written_ += produced;
            if (written_ > size_)
                return failCorrupt();
            digest_.update(out, produced);
            count_ += produced;
            held_ += produced;
            if (held_ == blockSize_ && !writeHeld())
                return fail();
            ended_ = result == ChunkInflater::Result::Ended;
            if (result == ChunkInflater::Result::NeedsInput)
                break;
        }
        return !(ended_ && inflater_.inputLeft() > 0) || failCorrupt();
    }
    bool writeHeld() {
        file_.write(block_, static_cast<std::streamsize>(held_));
        held_ = 0;
        return static_cast<bool>(file_);
    }
    bool fail() {
        failed_ = true;
        return false;
    }
    bool failCorrupt() {
        corrupt_ = true;
        return fail();
    }

    std::ostream& file_;
    std::uint64_t size_; // the chunk's recorded plaintext size
    char* block_;
    std::size_t blockSize_;
    std::size_t held_ = 0; // plaintext in the block, not written yet
    ChunkInflater& inflater_ = ChunkInflater::forThisThread();
    bool failed_ = false;
    bool ended_ = false;
    bool corrupt_ = false;
    std::uint64_t written_ = 0;
    std::uint64_t count_ = 0;
    Poco::Crypto::DigestEngine digest_{"SHA1"}; // OpenSSL's: several times the speed of the portable one
};

// The calling worker's write block, kept for its next files: a block a file
// would be taken and given back to the allocator for every small file.
char* workerWriteBlock() {
    thread_local const std::unique_ptr<char[]> block(new char[kWriteBlockSize]);
    return block.get();
}

// Receives a chunk fetched ahead into its buffer; refuses more bytes than
// the chunk can be stored as.
class FetchedChunkBuffer : public UnbufferedSink {
public:
    FetchedChunkBuffer(std::string& bytes, std::size_t limit) : bytes_(bytes), limit_(limit) {}

    bool tooLong() const { return tooLong_; }

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        if (bytes_.size() + static_cast<std::size_t>(size) > limit_) {
            tooLong_ = true;
            return 0;
        }
        bytes_.append(data, static_cast<std::size_t>(size));
        return size;
    }

private:
    std::string& bytes_;
    std::size_t limit_;
    bool tooLong_ = false;
};

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

bool entryExistsAt(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Moves a finished temporary entry into place in its folder: never over an
// entry that appeared meanwhile unless overwriting, and always atomically.
bool moveIntoPlace(int folder, const std::string& from, const std::string& to, bool overwrite, int& error) {
    const int result =
        ::renameat2(folder, from.c_str(), folder, to.c_str(), overwrite ? 0 : static_cast<unsigned>(RENAME_NOREPLACE));
    error = result == 0 ? 0 : errno;
    return result == 0;
}

Poco::Timestamp timestampOf(const Poco::DateTime& date) {
    return Poco::Timestamp::fromEpochTime(date.timestamp().epochTime());
}

// A unique hidden name for an entry being made beside its destination.
std::string temporaryName(const char* kind) {
    return std::string(".tmp") + kind + createRandomUuidString();
}

// Whether a file opened with O_TMPFILE can be given a name: through its
// /proc/self/fd link, as an unprivileged process cannot link it by descriptor.
bool canNameAnonymousFiles() {
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

// Gives a file opened with O_TMPFILE a name in a folder: by its descriptor
// where the kernel lets the opener do so (a path walk less a file), else
// through its /proc/self/fd link. 0 or the error.
int linkAnonymousFile(int descriptor, int folder, const std::string& name) {
    static std::atomic<bool> byDescriptor{true};
    if (byDescriptor.load(std::memory_order_relaxed)) {
        if (::linkat(descriptor, "", folder, name.c_str(), AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT && errno != EPERM)
            return errno;
        byDescriptor.store(false, std::memory_order_relaxed);
    }
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
    return ::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Writes straight to a descriptor: the plaintext comes in whole blocks, so
// a buffer of its own would only add a copy (and a stdio stream an fcntl a file).
class DescriptorSink : public UnbufferedSink {
public:
    explicit DescriptorSink(int descriptor) : descriptor_(descriptor) {}

protected:
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        std::streamsize done = 0;
        while (done < size) {
            const ssize_t written = ::write(descriptor_, data + done, static_cast<std::size_t>(size - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            done += written;
        }
        return done;
    }

private:
    int descriptor_;
};

// A private file made in a folder by descriptor. Where the file system
// allows it the file has no name until moveInto links it into place (one
// directory change instead of a create and a rename, and nothing left behind
// when the process dies); elsewhere it is a hidden name, removed unless moved.
class TemporaryFileAt {
public:
    explicit TemporaryFileAt(int folder)
        : folder_(folder), descriptor_(openAnonymous(folder)), sink_(openNamed()), stream_(&sink_) {
        if (descriptor_ < 0)
            stream_.setstate(std::ios::badbit);
    }
    ~TemporaryFileAt() {
        if (descriptor_ >= 0)
            ::close(descriptor_);
        if (!moved_ && !name_.empty())
            ::unlinkat(folder_, name_.c_str(), 0);
    }
    TemporaryFileAt(const TemporaryFileAt&) = delete;
    TemporaryFileAt& operator=(const TemporaryFileAt&) = delete;

    std::ostream& stream() { return stream_; }
    int descriptor() const { return descriptor_; }

    // Gives the written file its name in the folder: never over an entry
    // unless overwriting, and always whole.
    bool moveInto(const std::string& to, bool overwrite, int& error) {
        if (name_.empty()) {
            error = linkAnonymousFile(descriptor_, folder_, to);
            if (error == 0) {
                moved_ = true;
                return true;
            }
            if (error != EEXIST || !overwrite)
                return false;
            // Replacing needs a name of its own to rename over the entry.
            const std::string named = temporaryName("");
            error = linkAnonymousFile(descriptor_, folder_, named);
            if (error != 0)
                return false;
            name_ = named;
        }
        moved_ = moveIntoPlace(folder_, name_, to, overwrite, error);
        return moved_;
    }

private:
    static int openAnonymous(int folder) {
        return canNameAnonymousFiles() ? ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600) : -1;
    }
    int openNamed() {
        if (descriptor_ >= 0)
            return descriptor_;
        name_ = temporaryName("");
        descriptor_ = ::openat(folder_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor_ < 0)
            name_.clear();
        return descriptor_;
    }

    int folder_;
    int descriptor_;
    std::string name_; // empty while the file has no name
    DescriptorSink sink_;
    std::ostream stream_;
    bool moved_ = false;
};

// Whether a version's chunk rows give back the whole file: each row starts
// where the bytes before it end, and the bytes end at the version's size. A
// missing row or another file's row would otherwise make a wrong file that
// every chunk digest passes.
class WholeFileCheck {
public:
    WholeFileCheck(const data::StoredFileVersion& version, const std::string& destination)
        : size_(version.size), destination_(destination) {}

    bool startsWhereTheBytesEnd(const data::ChunkInfo& chunk) const {
        if (chunk.offsetInFile == written_)
            return true;
        logTrace("Restored file " + destination_ + ": chunk ordinal #" + std::to_string(chunk.ordinal) +
                 " starts at " + std::to_string(chunk.offsetInFile) + " after " + std::to_string(written_) +
                 " bytes");
        return false;
    }
    void add(std::uint64_t bytes) { written_ += bytes; }
    bool endsAtTheVersionsSize() const {
        if (written_ == size_)
            return true;
        logTrace("Restored file " + destination_ + ": " + std::to_string(written_) + " bytes for a version of " +
                 std::to_string(size_));
        return false;
    }

private:
    std::uint64_t size_;
    const std::string& destination_;
    std::uint64_t written_ = 0;
};

std::string fileEventText(const std::string& what, const std::string& path) {
    return "Failed to restore file " + path + " - " + what;
}

std::size_t depthOf(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

} // namespace

std::shared_ptr<std::string> RestoreFetchBudget::take(std::size_t size) {
    std::string buffer;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // The smallest kept buffer with room enough.
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (it->capacity() >= size && (best == kept_.end() || it->capacity() < best->capacity()))
                best = it;
        if (best != kept_.end()) {
            buffer = std::move(*best);
            kept_.erase(best);
        } else {
            while (held_ + size > budget_ && !kept_.empty()) {
                held_ -= kept_.back().capacity();
                kept_.pop_back();
            }
            if (held_ + size > budget_)
                return nullptr;
            buffer.reserve(size);
            held_ += buffer.capacity();
        }
    }
    buffer.clear();
    return std::shared_ptr<std::string>(new std::string(std::move(buffer)),
                                        [this](std::string* lent) { giveBack(lent); });
}

std::size_t RestoreFetchBudget::held() const {
    std::lock_guard<std::mutex> lock(lock_);
    return held_;
}

void RestoreFetchBudget::giveBack(std::string* lent) {
    std::unique_ptr<std::string> buffer(lent);
    std::lock_guard<std::mutex> lock(lock_);
    kept_.push_back(std::move(*buffer));
}

RestoreChunkSource defaultRestoreChunkSource() {
    return [](const VaultRingID& pool, const data::ChunkInfo& chunk, const UserID& owner, const std::string& originID,
              std::ostream& output, const StreamProgress& progress) {
        return network::backup::commands::sendGetChunk(pool, chunk.dataGUID, ChunkTypeData, owner, originID, output,
                                                       GetChunkSearchDepthData, progress);
    };
}

RecoveryManager::RecoveryManager(const VRIdentifier& requestingIdentity, const VRIdentifier& sourceIdentity,
                                 const std::string& jobID, Task* task, const Poco::DateTime& startTime)
    : requestingIdentity_(requestingIdentity), sourceIdentity_(sourceIdentity), jobID_(jobID), task_(task),
      workerCount_(backupWorkerCount()) {
    status_.startTime = startTime;
}

RecoveryManager::~RecoveryManager() = default;

void RecoveryManager::throwIfCancelling() const {
    if (task_ && task_->state() == Task::Cancelling)
        throw RecoveryCancelledException();
}

void RecoveryManager::publish() {
    if (auto center = getBackupNotificationCenter())
        center->restoreJobStatusChanged(requestingIdentity_, status_);
}

void RecoveryManager::event(const std::string& text) {
    if (eventSession_)
        data::EventLogStore(eventSession_).addEvent(kJobEvent, "%s", text.c_str());
}

void RecoveryManager::fileEvent(const std::string& what, const std::string& path) {
    event(fileEventText(what, path));
}

template <class Visit>
void RecoveryManager::forEachGroup(const RestoreTargetList& targets, Visit&& visit) {
    std::size_t first = 0;
    std::vector<RestoreTarget> group;
    const auto visitGroup = [&] {
        visit(first, group);
        first += group.size();
        group.clear();
    };
    targets.forEach([&](RestoreTarget target) {
        group.push_back(std::move(target));
        if (group.size() == kTargetsPerRead)
            visitGroup();
    });
    if (!group.empty())
        visitGroup();
}

// Chooses each target's version, noted for the run, and sums their sizes.
std::uint64_t RecoveryManager::chooseVersions(const RestoreTargetList& targets) {
    std::uint64_t total = 0;
    versionIDs_.assign(targets.size(), 0);
    std::vector<const RestoreTarget*> read;
    forEachGroup(targets, [&](std::size_t first, const std::vector<RestoreTarget>& group) {
        read.clear();
        for (const RestoreTarget& target : group)
            read.push_back(&target);
        const std::vector<data::StoredVersionSize> versions = RestoreCatalogReader(*sourceSession_).chooseVersions(read);
        for (std::size_t i = 0; i < versions.size(); ++i)
            if (versions[i].id != 0) {
                versionIDs_[first + i] = versions[i].id;
                total += versions[i].size / 1024;
            }
    });
    return total;
}

std::string RecoveryManager::summaryText(const std::string& word) const {
    std::string text = "Restore operation " + word + ": " + std::to_string(restored_) + " files restored";
    const auto add = [&text](std::int32_t count, const char* what) {
        if (count != 0)
            text += " " + std::to_string(count) + what;
    };
    add(notOverwritten_, " files not overwritten");
    add(missingData_, " files failed due to missing data");
    add(dataError_, " files failed due to data error");
    add(other_, " files failed due to other error");
    return text;
}

// From another user's catalog setuid, setgid, sticky and others-write are
// dropped: a world-writable folder without its sticky bit is no safer.
std::uint64_t RecoveryManager::allowedModeBits() const {
    return requestingIdentity_.userID == sourceIdentity_.userID ? 07777 : 07777 & ~07002;
}

const RestoreRoot& RecoveryManager::rootOf(const std::string& path) {
    auto found = roots_.find(path);
    if (found == roots_.end()) {
        found = roots_.emplace(path, std::make_unique<RestoreRoot>(path)).first;
        if (!found->second->valid())
            logTrace("Failed to open restore destination " + path + ": " + std::strerror(errno));
    }
    return *found->second;
}

void RecoveryManager::makeFolders(const std::vector<RestoreFolder>& folders) {
    for (const RestoreFolder& folder : folders) {
        throwIfCancelling();
        std::string refused;
        if (!rootOf(*folder.root).openFolder(folder.path, true, &createdFolders_, refused).valid())
            logTrace("Failed to create folder " + folder.path + ": " + refused + " is no folder below " + *folder.root);
    }
}

// Deepest first, so a folder's mode and time are set after everything in it.
void RecoveryManager::finishFolders(const std::vector<RestoreFolder>& folders) {
    std::vector<const RestoreFolder*> made;
    for (const RestoreFolder& folder : folders)
        if (createdFolders_.count(rootOf(*folder.root).noted(folder.path)) != 0)
            made.push_back(&folder);
    std::stable_sort(made.begin(), made.end(), [](const RestoreFolder* a, const RestoreFolder* b) {
        return depthOf(a->path) > depthOf(b->path);
    });
    for (const RestoreFolder* folder : made) {
        std::string refused;
        const FolderDescriptor path = rootOf(*folder->root).openFolder(folder->path, false, nullptr, refused);
        const FolderDescriptor opened(
            path.valid() ? ::openat(path.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
        if (!opened.valid()) {
            logTrace("Failed to set mode and time of folder " + folder->path);
            continue;
        }
        if (folder->permissions != 0)
            ::fchmod(opened.get(), static_cast<mode_t>(folder->permissions & allowedModeBits()));
        vrfm::setOpenFileModifiedTime(opened.get(), timestampOf(folder->modified));
    }
}

void RecoveryManager::recoverFiles(const RestorePlan& plan) {
    Poco::Stopwatch stopwatch;
    stopwatch.start();
    if (!chunkSource_)
        chunkSource_ = defaultRestoreChunkSource();
    Poco::Data::Session source = data::getBackupSession(sourceIdentity_);
    sourceSession_ = &source;
    const std::uint64_t total = chooseVersions(plan.targets);
    const auto chosenAt = stopwatch.elapsed() / 1000;
    reportStep_ = total / 100;
    status_.vaultringGUID = sourceIdentity_.vaultringID;
    status_.complete = 0;
    status_.total = static_cast<std::int32_t>(plan.targets.size());
    status_.kbComplete = 0;
    status_.kbTotal = total;
    status_.restoreGUID = jobID_;
    status_.status = backup::kJobRunning;
    publish();

    Poco::Data::Session session = data::getBackupSession(requestingIdentity_);
    if (!session.isConnected()) {
        logTrace("RecoveryManager::recoverFiles no session");
        status_.endTime = Poco::DateTime();
        status_.status = backup::kJobFailed;
        publish();
        sourceSession_ = nullptr;
        return;
    }
    eventSession_ = &session;
    try {
        makeFolders(plan.folders);
        const auto foldersAt = stopwatch.elapsed() / 1000;
        recoverTargets(plan.targets);
        const auto targetsAt = stopwatch.elapsed() / 1000;
        finishFolders(plan.folders);
        logTrace("restore run: versions chosen at " + std::to_string(chosenAt) + " ms, folders made at " +
                 std::to_string(foldersAt) + " ms, targets done at " + std::to_string(targetsAt) + " ms");
        status_.endTime = Poco::DateTime();
        status_.kbComplete = status_.kbTotal;
        status_.status = backup::kJobCompleted;
        publish();
        event(summaryText("complete"));
    } catch (const RecoveryCancelledException&) {
        finishFolders(plan.folders);
        status_.endTime = Poco::DateTime();
        status_.status = backup::kJobCancelled;
        publish();
        event(summaryText("canceled"));
    }
    eventSession_ = nullptr;
    sourceSession_ = nullptr;
    folderCache_.reset();
    prefetch_.reset();
    roots_.clear();
    createdFolders_.clear();
    versionIDs_.clear();
    logTrace("file recovery job took  " + std::to_string(stopwatch.elapsed() / 1000000) + " seconds to complete");
}

// Files first, handed to the workers in target order; then, once every file
// is done, the links on this thread, so that a link and a folder of one name
// give the folder with its files. A cancel waits for the files in work.
void RecoveryManager::recoverTargets(const RestoreTargetList& targets) {
    prefetch_ = std::make_unique<ChunkPrefetch>(kFetchAheadBudget, workerCount_);
    WorkerThreads workers(workerCount_);
    std::vector<std::pair<RestoreTarget, RestoreRows>> links;
    try {
        forEachGroup(targets, [&](std::size_t first, const std::vector<RestoreTarget>& group) {
            throwIfCancelling();
            std::vector<RestoreRows> rows = RestoreCatalogReader(*sourceSession_).read(
                std::vector<std::uint64_t>(versionIDs_.begin() + static_cast<std::ptrdiff_t>(first),
                                           versionIDs_.begin() + static_cast<std::ptrdiff_t>(first + group.size())));
            for (std::size_t i = 0; i < group.size(); ++i) {
                throwIfCancelling();
                std::unique_ptr<FileWork> work;
                const Outcome outcome = recoverTarget(group[i], rows[i], false, work);
                if (outcome == Outcome::LinkLater)
                    links.emplace_back(group[i], std::move(rows[i]));
                else if (outcome == Outcome::InWork)
                    hand(workers, std::move(work));
                else
                    finish(outcome);
            }
        });
        waitForFiles();
        throwIfCancelling(); // a cancel that came while the last files were in work
    } catch (const RecoveryCancelledException&) {
        waitForFiles();
        throw;
    }
    folderCache_.reset();
    for (const auto& [target, rows] : links) {
        throwIfCancelling();
        std::unique_ptr<FileWork> none;
        finish(recoverTarget(target, rows, true, none));
    }
}

void RecoveryManager::finish(Outcome outcome) {
    count(outcome);
    ++status_.complete;
    publish();
}

// At most kFilesInWorkPerWorker files a worker in work, and never two for
// one destination at once, so that the second finds the first in place as it
// would one at a time.
void RecoveryManager::hand(WorkerThreads& workers, std::unique_ptr<FileWork> work) {
    // A full window waits for half of it, so this thread wakes once for
    // several files rather than once a file.
    const std::size_t window = kFilesInWorkPerWorker * workers.size();
    while (filesInWork_ >= window)
        takeFinishedFiles(filesInWork_ - window / 2);
    while (destinationsInWork_.count(work->destination) != 0)
        takeFinishedFiles(1);
    ++filesInWork_;
    destinationsInWork_.insert(work->destination);
    std::shared_ptr<FileWork> shared(std::move(work));
    workers.post([this, shared] {
        FinishedFile done{Outcome::Other, shared->destination, {}};
        try {
            done.outcome = recoverFile(*shared, done.events);
        } catch (const RecoveryCancelledException&) {
            done.outcome = Outcome::Cancelled;
        } catch (const Poco::Exception& exception) {
            logTrace("Exception while recovering target " + shared->target.fileInfoGUID());
            logException(exception);
        } catch (const std::exception& exception) {
            logTrace("Exception while recovering target " + shared->target.fileInfoGUID() + ": " + exception.what());
        }
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(finishedLock_);
            finished_.push_back(std::move(done));
            wake = finished_.size() >= wakeAt_;
        }
        if (wake)
            finishedSignal_.notify_one();
    });
}

// Counts the files the workers finished (a cancelled one is not counted, as
// a run stops in its middle), writes their events and folds their progress
// in; waits a moment for `wanted` of them when fewer have finished.
void RecoveryManager::takeFinishedFiles(std::size_t wanted) {
    std::deque<FinishedFile> done;
    {
        std::unique_lock<std::mutex> lock(finishedLock_);
        wakeAt_ = std::max<std::size_t>(wanted, 1);
        finishedSignal_.wait_for(lock, std::chrono::milliseconds(100),
                                 [this] { return finished_.size() >= wakeAt_; });
        wakeAt_ = SIZE_MAX;
        done.swap(finished_);
    }
    onProgress(bytesWritten_.exchange(0));
    for (FinishedFile& file : done) {
        --filesInWork_;
        destinationsInWork_.erase(destinationsInWork_.find(file.destination));
        for (const std::string& text : file.events)
            event(text);
        if (file.outcome != Outcome::Cancelled)
            finish(file.outcome);
    }
}

void RecoveryManager::waitForFiles() {
    while (filesInWork_ > 0)
        takeFinishedFiles(filesInWork_);
}

void RecoveryManager::count(Outcome outcome) {
    switch (outcome) {
    case Outcome::Restored:
        ++restored_;
        break;
    case Outcome::NotOverwritten:
        ++notOverwritten_;
        break;
    case Outcome::MissingData:
        ++missingData_;
        break;
    case Outcome::DataError:
        ++dataError_;
        break;
    case Outcome::Other:
        ++other_;
        break;
    case Outcome::Nothing:
    case Outcome::LinkLater:
    case Outcome::InWork:
    case Outcome::Cancelled:
        break;
    }
}

RecoveryManager::Outcome RecoveryManager::recoverTarget(const RestoreTarget& target, const RestoreRows& rows,
                                                        bool links, std::unique_ptr<FileWork>& work) {
    try {
        return recoverEntry(target, rows, links, work);
    } catch (const Poco::Exception& exception) {
        logTrace("Exception while recovering target " + target.fileInfoGUID());
        logException(exception);
        return Outcome::Other;
    }
}

// The folder's descriptor, shared by the files of one folder in a row;
// `made` tells whether this run made the folder.
std::shared_ptr<const FolderDescriptor> RecoveryManager::folderFor(const std::string& root, const std::string& path,
                                                                   std::string& refused, bool& made) {
    if (folderCache_ && folderCacheRoot_ == root && folderCachePath_ == path) {
        made = folderCacheMade_;
        return folderCache_;
    }
    const RestoreRoot& restoreRoot = rootOf(root);
    auto folder =
        std::make_shared<const FolderDescriptor>(restoreRoot.openFolder(path, true, &createdFolders_, refused));
    made = folder->valid() && createdFolders_.count(restoreRoot.noted(path)) != 0;
    if (!folder->valid())
        return folder;
    folderCache_ = folder;
    folderCacheRoot_ = root;
    folderCachePath_ = path;
    folderCacheMade_ = made;
    return folder;
}

// A version comes back as what it holds, whatever its row's type: a link
// target makes a link, anything else a file from its chunks (its work handed
// out in `work`).
RecoveryManager::Outcome RecoveryManager::recoverEntry(const RestoreTarget& target, const RestoreRows& rows, bool links,
                                                       std::unique_ptr<FileWork>& work) {
    throwIfCancelling();
    const std::string& folderPath = *target.destinationDirectory;
    const std::string& root = *target.root;
    std::string name = target.newFileName();
    if (name.empty())
        name = target.name();
    // Folders and names may come from another identity's catalog: nothing is
    // written unless they can name only a place below the destination.
    if (!isCleanAbsolutePath(folderPath) || !isPlainFileName(name)) {
        logTrace("Refusing to restore " + target.fileInfoGUID() + ": unsafe destination '" + folderPath + "' name '" +
                 name + "'");
        return Outcome::Other;
    }
    const std::string destination = joinPath(folderPath, name);
    const bool isFolder = target.type == data::FileInfo::Folder;
    std::string refused;
    if (isFolder) {
        if (rootOf(root).openFolder(destination, true, &createdFolders_, refused).valid())
            return Outcome::Nothing;
        logTrace("Refusing to restore " + target.fileInfoGUID() + ": " + refused + " is no folder below " + root);
        return Outcome::Other;
    }
    bool folderMadeByRun = false;
    const std::shared_ptr<const FolderDescriptor> folder = folderFor(root, folderPath, refused, folderMadeByRun);
    if (!folder->valid()) {
        logTrace("Refusing to restore " + target.fileInfoGUID() + ": " + refused + " is no folder below " + root);
        return Outcome::Other;
    }

    const data::StoredFileVersion& version = rows.version;
    if (!rows.versionFound) {
        fileEvent("no such version", destination);
        logTrace("Failed to retrieved valid fileVersion for " + target.fileInfoGUID() + ":" +
                 std::to_string(target.versionNum));
        return Outcome::Other;
    }
    const bool isLink = !version.symLinkPath.empty();
    if (isLink && !links)
        return Outcome::LinkLater;
    // In a folder this run made, what is there came from this run (or
    // appeared meanwhile): the final move, which never replaces, finds it
    // as this check would, so the check's failing lookup is spared.
    if (!target.overwriteFiles && !folderMadeByRun && entryExistsAt(folder->get(), name)) {
        fileEvent("file exists", destination);
        return Outcome::NotOverwritten;
    }
    if (isLink)
        return recoverLink(version, folder->get(), name, destination, target.overwriteFiles);

    if (!rows.chunksFound) {
        fileEvent("unable to retrieve list of data blocks", destination);
        logTrace("Failed to retrieved chunk list for " + target.fileInfoGUID() + ":" + std::to_string(target.versionNum));
        return Outcome::Other;
    }
    if (target.type == data::FileInfo::SymbolicLink && rows.chunks.empty()) {
        logTrace("Failed to restore link " + destination + ": its version holds no target");
        return Outcome::Other;
    }
    work = std::make_unique<FileWork>(FileWork{target, version, rows.chunks, folder, name, destination, keyFor(version)});
    return Outcome::InWork;
}

RecoveryManager::Outcome RecoveryManager::recoverLink(const data::StoredFileVersion& version, int folder,
                                                      const std::string& name, const std::string& destination,
                                                      bool overwrite) {
    const std::string temporary = temporaryName("link");
    std::string made;
    if (::symlinkat(version.symLinkPath.c_str(), folder, temporary.c_str()) != 0 ||
        platform::files::readLinkTargetAt(folder, temporary, made) != 0 || made != version.symLinkPath) {
        ::unlinkat(folder, temporary.c_str(), 0);
        logTrace("Failed to create link " + destination);
        return Outcome::Other;
    }
    vrfm::setModifiedTimeAt(folder, temporary, timestampOf(version.origDateStored));
    int error = 0;
    if (!moveIntoPlace(folder, temporary, name, overwrite, error)) {
        ::unlinkat(folder, temporary.c_str(), 0);
        if (error == EEXIST) {
            fileEvent("file exists", destination);
            return Outcome::NotOverwritten;
        }
        logTrace("Failed to create link " + destination + ": " + std::strerror(error));
        return Outcome::Other;
    }
    made.clear();
    const bool isTheLink =
        platform::files::readLinkTargetAt(folder, name, made) == 0 && made == version.symLinkPath;
    return isTheLink ? Outcome::Restored : Outcome::Other;
}

std::shared_ptr<const std::vector<unsigned char>> RecoveryManager::keyFor(const data::StoredFileVersion& version) {
    auto found = keys_.find(version.encryptionKeyID);
    if (found == keys_.end()) {
        std::vector<unsigned char> key;
        getCipherKey(sourceIdentity_, version.encryptionKeyID, key); // throws when there is none
        found = keys_.emplace(version.encryptionKeyID, std::make_shared<const std::vector<unsigned char>>(std::move(key)))
                    .first;
    }
    return found->second;
}

void RecoveryManager::onProgress(std::uint64_t bytes) {
    pendingBytes_ += bytes;
    const std::uint64_t kilobytes = pendingBytes_ / 1024;
    pendingBytes_ %= 1024;
    status_.kbComplete += kilobytes;
    kbSinceReport_ += kilobytes;
    if (kbSinceReport_ > reportStep_) {
        publish();
        kbSinceReport_ = 0;
    }
}

// Fetches a chunk's stored bytes into a buffer of the run's budget on a
// fetching thread, while the worker writes the chunk before it; no future
// when the budget has no room.
std::future<RecoveryManager::FetchedChunk> RecoveryManager::fetchAhead(const data::StoredFileVersion& version,
                                                                      const data::ChunkInfo& chunk) {
    const std::size_t limit = storedSizeLimit(chunk);
    std::shared_ptr<std::string> bytes = prefetch_->budget.take(limit);
    if (!bytes)
        return {};
    auto fetch = std::make_shared<std::packaged_task<FetchedChunk()>>(
        [this, chunk, originID = data::makeChunkOriginID(version, chunk), bytes, limit] {
            FetchedChunk fetched;
            FetchedChunkBuffer buffer(*bytes, limit);
            std::ostream output(&buffer);
            fetched.received = chunkSource_(sourceIdentity_.vaultringID, chunk, sourceIdentity_.userID, originID,
                                            output, [](std::int32_t) {});
            fetched.tooLong = buffer.tooLong();
            fetched.bytes = bytes;
            return fetched;
        });
    std::future<FetchedChunk> result = fetch->get_future();
    prefetch_->threads.post([fetch] { (*fetch)(); });
    return result;
}

// Runs on a worker: every write relative to the folder's descriptor; events
// go to `events` for the run to write.
RecoveryManager::Outcome RecoveryManager::recoverFile(const FileWork& work, std::vector<std::string>& events) {
    const RestoreTarget& target = work.target;
    const data::StoredFileVersion& version = work.version;
    const std::string& destination = work.destination;
    const int folder = work.folder->get();
    const auto failed = [&](const std::string& what) { events.push_back(fileEventText(what, destination)); };
    // Beside the destination, so the plaintext is never in a shared folder
    // and the final rename stays on one file system; removed on every path
    // until it is moved into place.
    TemporaryFileAt temporary(folder);
    std::ostream& file = temporary.stream();
    if (temporary.descriptor() < 0) {
        logTrace("Failed to create temporary file for " + destination + ": " + std::strerror(errno));
        return Outcome::Other;
    }
    char* const block = workerWriteBlock();
    const auto wrongContents = [&] {
        failed("contents do not match expected result");
        return Outcome::DataError;
    };
    WholeFileCheck whole(version, destination);
    std::future<FetchedChunk> next;
    for (auto chunk = work.chunks.begin(); chunk != work.chunks.end(); ++chunk) {
        throwIfCancelling();
        if (!whole.startsWhereTheBytesEnd(*chunk))
            return wrongContents();
        std::future<FetchedChunk> current = std::move(next);
        const auto following = std::next(chunk);
        if (following != work.chunks.end() && following->size <= kFetchAheadLimit)
            next = fetchAhead(version, *following);
        // A new cipher for every chunk (each has its own vector); the key is
        // fetched once per encryption type and run.
        Poco::Crypto::Cipher::Ptr cipher = createChunkCipherFromHexDigest(*work.key, chunk->plainTextDigest());
        if (!cipher) {
            failed("unable to retrieve decryption cipher");
            logTrace("Failed getting cipher " + target.fileInfoGUID() + " " + chunk->plainTextDigest());
            return Outcome::Other;
        }
        ChunkPlaintextSink sink(file, static_cast<std::uint64_t>(std::max(chunk->size, 0)), block, kWriteBlockSize);
        std::ostream plaintext(&sink);
        Poco::Crypto::CryptoOutputStream decryptor(plaintext, cipher->createDecryptor(), kDecryptBufferSize);
        bool received = false;
        bool tooLong = false;
        try {
            if (current.valid()) {
                FetchedChunk fetched = current.get();
                decryptor.write(fetched.bytes->data(), static_cast<std::streamsize>(fetched.bytes->size()));
                received = fetched.received;
                tooLong = fetched.tooLong;
            } else {
                received = chunkSource_(sourceIdentity_.vaultringID, *chunk, sourceIdentity_.userID,
                                        data::makeChunkOriginID(version, *chunk), decryptor,
                                        [this, &sink](std::int32_t) { bytesWritten_ += sink.takeCount(); });
            }
        } catch (const Poco::Exception&) {
            if (!sink.corrupt())
                throw;
        }
        bool corrupt = tooLong || sink.corrupt();
        if (!corrupt && !received) {
            failed("unable to data block");
            logTrace("Failed retrieving chunk " + chunk->dataGUID.str() + " ordinal #" +
                     std::to_string(chunk->ordinal) + " for file " + target.newFileName());
            return Outcome::MissingData;
        }
        if (!corrupt) {
            try {
                decryptor.close(); // the final block and its padding
            } catch (const Poco::Exception&) {
                corrupt = true;
            }
        }
        sink.finish();
        bytesWritten_ += sink.takeCount();
        const std::string received_digest = sink.digest();
        if (corrupt || !sink.complete() || received_digest != chunk->plainTextDigest()) {
            logTrace("Failed to retrieve correct chunk.  Expected digest: " + chunk->plainTextDigest() +
                     " Received digest: " + received_digest);
            return wrongContents();
        }
        whole.add(sink.written());
    }
    if (!whole.endsAtTheVersionsSize())
        return wrongContents();
    file.flush();
    if (!file) {
        logTrace("Failed to write temporary file for " + destination);
        return Outcome::Other;
    }
    ::fchmod(temporary.descriptor(), static_cast<mode_t>(version.permissions & allowedModeBits()));
    vrfm::setOpenFileModifiedTime(temporary.descriptor(), timestampOf(version.origDateStored));
    int error = 0;
    if (!temporary.moveInto(work.name, target.overwriteFiles, error)) {
        if (error == EEXIST) {
            failed("file exists");
            return Outcome::NotOverwritten;
        }
        logTrace("Failed to move restored file into " + destination + ": " + std::strerror(error));
        return Outcome::Other;
    }
    return Outcome::Restored;
}

} // namespace zarv
