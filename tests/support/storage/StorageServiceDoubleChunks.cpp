#include "StorageServiceDoubleChunks.h"

#include <Poco/Exception.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv::test {

namespace fs = std::filesystem;

namespace {

// The holders a PUT leaves: those held before plus the request's own.
void addHolder(DoubleChunk& chunk, const DoubleChunk* kept) {
    if (kept)
        chunk.holders = kept->holders;
    chunk.holders.emplace(chunk.owner, chunk.signature);
}

// What a DELETE does to the chunk's holders.
DoubleChunkStore::Release releaseHolder(DoubleChunk& chunk, const std::string& owner, const std::string& signature) {
    auto& holders = chunk.holders;
    if (std::none_of(holders.begin(), holders.end(), [&](const auto& hold) { return hold.first == owner; }))
        return DoubleChunkStore::Release::NotHolder;
    holders.erase(std::make_pair(owner, signature));
    return DoubleChunkStore::Release::Released;
}

std::string fileName(const DoubleChunkStore::Key& key) {
    return std::get<0>(key) + "-" + std::to_string(std::get<2>(key)) + "-" + std::get<1>(key);
}

const std::string kRecordExtension = ".json";
const std::string kStagedExtension = ".new";

// Closes the descriptor when it goes.
struct OpenFile {
    int fd;
    ~OpenFile() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The file's bytes, read straight into a string of its size.
std::string readWholeFile(const fs::path& path, bool& found) {
    std::string bytes;
    const OpenFile file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    const int fd = file.fd;
    struct stat status {};
    found = fd >= 0 && ::fstat(fd, &status) == 0;
    if (found) {
        bytes.resize(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got <= 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        bytes.resize(done);
    }
    return bytes;
}

Json::Value recordDocument(const DoubleChunkStore::Key& key, const DoubleChunk& chunk) {
    Json::Value entry;
    entry["pool"] = std::get<0>(key);
    entry["dhtID"] = std::get<1>(key);
    entry["type"] = std::get<2>(key);
    entry["file"] = fileName(key);
    entry["owner"] = chunk.owner;
    entry["signature"] = chunk.signature;
    entry["replicationCount"] = chunk.replicationCount;
    entry["preferredStorageLocations"] = chunk.preferredStorageLocations;
    entry["holders"] = Json::Value(Json::arrayValue);
    for (const auto& [owner, origin] : chunk.holders) {
        Json::Value holder(Json::arrayValue);
        holder.append(owner);
        holder.append(origin);
        entry["holders"].append(holder);
    }
    return entry;
}

DoubleChunkStore::Key recordKey(const Json::Value& entry) {
    return {entry["pool"].asString(), entry["dhtID"].asString(), entry["type"].asInt()};
}

void readRecordDocument(const Json::Value& entry, DoubleChunk& chunk) {
    chunk.owner = entry["owner"].asString();
    chunk.signature = entry["signature"].asString();
    chunk.replicationCount = entry["replicationCount"].asInt();
    chunk.preferredStorageLocations = entry["preferredStorageLocations"].asString();
    chunk.holders.clear();
    for (const Json::Value& holder : entry["holders"])
        chunk.holders.emplace(holder[0].asString(), holder[1].asString());
}

std::string recordText(const DoubleChunkStore::Key& key, const DoubleChunk& chunk) {
    return Json::writeString(Json::StreamWriterBuilder(), recordDocument(key, chunk));
}

bool parseDocument(const std::string& text, Json::Value& document) {
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &document, &errors);
}

void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written <= 0)
            throw Poco::FileException("cannot write", path.string());
        done += static_cast<std::size_t>(written);
    }
}

} // namespace

StagedBytes::StagedBytes(const fs::path& path)
    : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_ < 0)
        throw Poco::FileException("cannot write", path.string());
}

StagedBytes::~StagedBytes() {
    if (fd_ >= 0)
        ::close(fd_);
    std::error_code ignored;
    if (!placed_)
        fs::remove(path_, ignored);
}

void StagedBytes::append(const char* data, std::size_t size) {
    writeAll(fd_, data, size, path_);
}

void StagedBytes::startWriting() {
    if (fd_ >= 0)
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void StagedBytes::sync() {
    if (synced_)
        return;
    const bool synced = ::fdatasync(fd_) == 0;
    ::close(fd_);
    fd_ = -1;
    if (!synced)
        throw Poco::FileException("cannot sync", path_.string());
    synced_ = true;
}

void StagedBytes::moveTo(const fs::path& target) {
    sync();
    fs::rename(path_, target);
    placed_ = true;
}

std::vector<char>& transferBlock() {
    thread_local std::vector<char> block(256 * 1024);
    return block;
}

void writeFileAtomically(const fs::path& path, const std::string& bytes) {
    StagedBytes staged(path.string() + kStagedExtension);
    staged.append(bytes.data(), bytes.size());
    staged.moveTo(path);
}

void makePrivateFolder(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

bool DoubleChunkStore::readBytes(const Key& key, const std::function<void(std::size_t size)>& begin,
                                 const std::function<void(const char* data, std::size_t size)>& block) const {
    const std::shared_ptr<const DoubleChunk> chunk = find(key);
    if (!chunk)
        return false;
    begin(chunk->bytes.size());
    block(chunk->bytes.data(), chunk->bytes.size());
    return true;
}

void MemoryChunkStore::hold(const Key& key, DoubleChunk chunk, std::unique_ptr<StagedBytes>) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto kept = chunks_.find(key);
    addHolder(chunk, kept == chunks_.end() ? nullptr : kept->second.get());
    chunks_[key] = std::make_shared<const DoubleChunk>(std::move(chunk));
}

DoubleChunkStore::Release MemoryChunkStore::release(const Key& key, const std::string& owner,
                                                    const std::string& signature) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = chunks_.find(key);
    if (found == chunks_.end())
        return Release::Absent;
    auto released = std::make_shared<DoubleChunk>(*found->second);
    const Release result = releaseHolder(*released, owner, signature);
    if (result == Release::Released) {
        if (released->holders.empty())
            chunks_.erase(found);
        else
            found->second = released;
    }
    return result;
}

void MemoryChunkStore::put(const Key& key, const DoubleChunk& chunk) {
    std::lock_guard<std::mutex> lock(mutex_);
    chunks_[key] = std::make_shared<const DoubleChunk>(chunk);
}

std::shared_ptr<const DoubleChunk> MemoryChunkStore::find(const Key& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = chunks_.find(key);
    return found == chunks_.end() ? nullptr : found->second;
}

bool MemoryChunkStore::contains(const Key& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_.count(key) > 0;
}

bool MemoryChunkStore::drop(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_.erase(key) > 0;
}

bool MemoryChunkStore::corrupt(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = chunks_.find(key);
    if (found == chunks_.end() || found->second->bytes.empty())
        return false;
    auto corrupted = std::make_shared<DoubleChunk>(*found->second);
    corrupted->bytes[corrupted->bytes.size() / 2] ^= 0x5a;
    found->second = corrupted;
    return true;
}

std::size_t MemoryChunkStore::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_.size();
}

void MemoryChunkStore::forEach(const std::function<void(const Key&, const DoubleChunk&)>& visit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, chunk] : chunks_)
        visit(key, *chunk);
}

FolderChunkStore::FolderChunkStore(const fs::path& folder)
    : folder_(madeFolder(folder / "chunks")), syncRounds_(folder_) {
    // Bytes staged by a run that ended before renaming them.
    for (const auto& entry : fs::directory_iterator(folder_))
        if (entry.path().extension() == kStagedExtension)
            fs::remove(entry.path());
}

fs::path FolderChunkStore::madeFolder(const fs::path& folder) {
    makePrivateFolder(folder);
    return folder;
}

std::mutex& FolderChunkStore::lockOf(const Key& key) const {
    return keyLocks_[std::hash<std::string>()(std::get<1>(key)) % keyLocks_.size()];
}

fs::path FolderChunkStore::bytesPath(const Key& key) const {
    return folder_ / fileName(key);
}

fs::path FolderChunkStore::recordPath(const Key& key) const {
    return folder_ / (fileName(key) + kRecordExtension);
}

bool FolderChunkStore::readRecord(const Key& key, DoubleChunk& chunk) const {
    bool found = false;
    const std::string text = readWholeFile(recordPath(key), found);
    Json::Value entry;
    if (!found || !parseDocument(text, entry))
        return false;
    readRecordDocument(entry, chunk);
    return true;
}

void FolderChunkStore::putRecord(const Key& key, const DoubleChunk& chunk) {
    writeFileAtomically(recordPath(key), recordText(key, chunk));
}

void FolderChunkStore::adoptListedChunks(const Json::Value& entries) {
    for (const Json::Value& entry : entries) {
        const Key key = recordKey(entry);
        DoubleChunk chunk;
        readRecordDocument(entry, chunk);
        std::lock_guard<std::mutex> lock(lockOf(key));
        if (fs::exists(bytesPath(key)))
            putRecord(key, chunk);
    }
    syncRounds_.sync();
}

std::unique_ptr<StagedBytes> FolderChunkStore::stage() {
    return std::make_unique<StagedBytes>(folder_ / ("staged-" + std::to_string(++staged_) + kStagedExtension));
}

void FolderChunkStore::hold(const Key& key, DoubleChunk chunk, std::unique_ptr<StagedBytes> staged) {
    if (!staged) {
        staged = stage();
        staged->append(chunk.bytes.data(), chunk.bytes.size());
    }
    const fs::path target = bytesPath(key);
    if (!fs::exists(target))
        staged->startWriting();
    {
        std::lock_guard<std::mutex> lock(lockOf(key));
        DoubleChunk kept;
        const bool held = readRecord(key, kept);
        addHolder(chunk, held ? &kept : nullptr);
        StagedBytes record(recordPath(key).string() + kStagedExtension);
        const std::string document = recordText(key, chunk);
        record.append(document.data(), document.size());
        record.startWriting();
        // Both on disk before either is renamed (writing both started first,
        // so that one sync's journal commit serves the two). A chunk's bytes
        // never change under its id: written once.
        const bool place = !fs::exists(target);
        if (place)
            staged->sync();
        record.sync();
        if (place)
            staged->moveTo(target);
        record.moveTo(recordPath(key));
    }
    syncRounds_.sync();
}

bool FolderChunkStore::readBytes(const Key& key, const std::function<void(std::size_t size)>& begin,
                                 const std::function<void(const char* data, std::size_t size)>& block) const {
    OpenFile file{-1};
    {
        std::lock_guard<std::mutex> lock(lockOf(key));
        if (!fs::exists(recordPath(key)))
            return false;
        file.fd = ::open(bytesPath(key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    struct stat status {};
    if (file.fd < 0 || ::fstat(file.fd, &status) != 0)
        return false;
    begin(static_cast<std::size_t>(status.st_size));
    std::vector<char>& buffer = transferBlock();
    for (auto left = static_cast<std::size_t>(status.st_size); left > 0;) {
        const ssize_t got = ::read(file.fd, buffer.data(), std::min(left, buffer.size()));
        if (got <= 0)
            throw Poco::FileException("cannot read", bytesPath(key).string());
        block(buffer.data(), static_cast<std::size_t>(got));
        left -= static_cast<std::size_t>(got);
    }
    return true;
}

DoubleChunkStore::Release FolderChunkStore::release(const Key& key, const std::string& owner,
                                                    const std::string& signature) {
    std::lock_guard<std::mutex> lock(lockOf(key));
    DoubleChunk chunk;
    if (!readRecord(key, chunk))
        return Release::Absent;
    const Release result = releaseHolder(chunk, owner, signature);
    if (result == Release::Released) {
        if (chunk.holders.empty()) {
            fs::remove(recordPath(key));
            fs::remove(bytesPath(key));
        } else {
            putRecord(key, chunk);
        }
    }
    return result;
}

void FolderChunkStore::put(const Key& key, const DoubleChunk& chunk) {
    {
        std::lock_guard<std::mutex> lock(lockOf(key));
        writeFileAtomically(bytesPath(key), chunk.bytes);
        putRecord(key, chunk);
    }
    syncRounds_.sync();
}

std::shared_ptr<const DoubleChunk> FolderChunkStore::find(const Key& key) const {
    auto chunk = std::make_shared<DoubleChunk>();
    {
        std::lock_guard<std::mutex> lock(lockOf(key));
        if (!readRecord(key, *chunk))
            return nullptr;
    }
    bool found = false;
    chunk->bytes = readWholeFile(bytesPath(key), found);
    return found ? chunk : nullptr;
}

bool FolderChunkStore::contains(const Key& key) const {
    return fs::exists(recordPath(key));
}

bool FolderChunkStore::drop(const Key& key) {
    std::lock_guard<std::mutex> lock(lockOf(key));
    fs::remove(bytesPath(key));
    return fs::remove(recordPath(key));
}

bool FolderChunkStore::corrupt(const Key& key) {
    std::lock_guard<std::mutex> lock(lockOf(key));
    bool found = false;
    std::string bytes = readWholeFile(bytesPath(key), found);
    if (!found || bytes.empty() || !fs::exists(recordPath(key)))
        return false;
    bytes[bytes.size() / 2] ^= 0x5a;
    writeFileAtomically(bytesPath(key), bytes);
    return true;
}

// Records are replaced whole by rename, so a listing needs no lock.
std::size_t FolderChunkStore::size() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder_))
        count += entry.path().extension() == kRecordExtension ? 1 : 0;
    return count;
}

void FolderChunkStore::forEach(const std::function<void(const Key&, const DoubleChunk&)>& visit) const {
    std::vector<Key> keys;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        bool found = false;
        Json::Value document;
        if (entry.path().extension() == kRecordExtension &&
            parseDocument(readWholeFile(entry.path(), found), document))
            keys.push_back(recordKey(document));
    }
    for (const Key& key : keys)
        if (const auto chunk = find(key))
            visit(key, *chunk);
}

void forEachChunkInFolder(const fs::path& dataFolder,
                          const std::function<void(const DoubleChunkStore::Key&, const DoubleChunk&)>& visit) {
    const fs::path folder = dataFolder / "chunks";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() != kRecordExtension)
            continue;
        bool found = false;
        const std::string text = readWholeFile(entry.path(), found);
        Json::Value document;
        if (!found || !parseDocument(text, document))
            continue;
        const DoubleChunkStore::Key key = recordKey(document);
        DoubleChunk chunk;
        readRecordDocument(document, chunk);
        chunk.bytes = readWholeFile(folder / fileName(key), found);
        if (found)
            visit(key, chunk);
    }
}

} // namespace zarv::test
