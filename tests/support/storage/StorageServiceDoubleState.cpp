// The double's pools and chunks on disk, so that a restarted double program
// serves what it held before.
#include "StorageServiceDoubleImpl.h"

#include "utils/CryptoUtils.h"

#include <Poco/Exception.h>
#include <json/reader.h>
#include <json/writer.h>

#include <filesystem>
#include <fstream>

namespace zarv::test {

namespace {

namespace fs = std::filesystem;

const char* const kStateFile = "state.json";

// The state file's document; null when there is none.
Json::Value readState(const fs::path& root) {
    // Stays null when the file is absent; indexing a const null value gives null again, so the
    // callers' loops over "pools" then run zero times.
    Json::Value state;
    std::ifstream in(root / kStateFile, std::ios::binary);
    if (!in)
        return state;
    std::string errors;
    // A file that is there but does not parse throws instead of counting as empty, since
    // keepInFolder() would otherwise go on to replace it with a new pool list.
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &state, &errors))
        throw Poco::DataFormatException("unreadable state", (root / kStateFile).string());
    return state;
}

// Array order is the order of adding. A member missing from an entry reads as an empty string or
// false, as JsonCpp converts null that way.
void addPools(StorageServiceDouble& service, const Json::Value& state) {
    for (const Json::Value& entry : state["pools"]) {
        DoublePool pool;
        pool.id = VaultRingID(entry["id"].asString());
        pool.name = entry["name"].asString();
        pool.joined = entry["joined"].asBool();
        pool.enabled = entry["enabled"].asBool();
        pool.password = entry["password"].asString();
        hexDecode(entry["key"].asString(), pool.key);
        service.addPool(pool);
    }
}

} // namespace

void StorageServiceDouble::Impl::poolsChanged() const {
    // dataFolder is empty until keepInFolder() sets it, so pool changes before then write nothing.
    if (!dataFolder.empty())
        writePools(dataFolder);
}

// Writes the pools alone: a "chunks" list in the old file is not carried over. Both callers shown
// here hold the mutex, directly or through poolsChanged().
void StorageServiceDouble::Impl::writePools(const std::string& folder) const {
    Json::Value state(Json::objectValue);
    state["pools"] = Json::Value(Json::arrayValue);
    // Going by poolOrder keeps the order across restarts and makes unchanged pools give the same
    // text, which the comparison below relies on.
    for (const VaultRingID& id : poolOrder) {
        const DoublePool& pool = poolsById.at(id);
        Json::Value entry;
        entry["id"] = pool.id.toString();
        entry["name"] = pool.name;
        entry["joined"] = pool.joined;
        entry["enabled"] = pool.enabled;
        entry["password"] = pool.password;
        entry["key"] = hexEncode(pool.key);
        state["pools"].append(entry);
    }
    // Written only when it changes: a start on a full disk still serves.
    const fs::path path = fs::path(folder) / kStateFile;
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), state);
    bool found = false;
    // The left side runs first, so found is set by the time it is tested.
    if (readWholeFile(path, found) != text || !found)
        writeFileAtomically(path, text);
}

void StorageServiceDouble::keepInFolder(const std::string& folder) {
    keepInFolder(folder, FolderKeeping());
}

void StorageServiceDouble::keepInFolder(const std::string& folder, const FolderKeeping& keeping) {
    const fs::path root(folder);
    makePrivateFolder(root);
    const Json::Value state = readState(root);
    auto store = std::make_shared<FolderChunkStore>(root, keeping);
    // Must come before poolsChanged() below, which may rewrite the state file without its "chunks"
    // list.
    store->adoptListedChunks(state["chunks"]);
    addPools(*this, state);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The new store replaces the current one, whose chunks are not copied, so call this before
    // storing any.
    impl_->chunks = store;
    impl_->dataFolder = folder;
    impl_->poolsChanged();
}

void StorageServiceDouble::saveState(const std::string& folder) const {
    const fs::path root(folder);
    makePrivateFolder(root);
    const std::shared_ptr<DoubleChunkStore> chunks = impl_->chunkStore();
    // In the kept folder the chunks are already on disk, and only the pools need writing.
    if (folder != impl_->dataFolder) {
        FolderChunkStore target(root);
        chunks->forEach([&](const DoubleChunkStore::Key& key, const DoubleChunk& chunk) { target.put(key, chunk); });
        // Makes the target match the current store. With A and B held and B and C in the folder,
        // the puts leave A, B and C, and this pass drops C.
        target.forEach([&](const DoubleChunkStore::Key& key, const DoubleChunk&) {
            if (!chunks->contains(key))
                target.drop(key);
        });
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->writePools(folder);
}

void StorageServiceDouble::loadState(const std::string& folder) {
    const fs::path root(folder);
    makePrivateFolder(root);
    const Json::Value state = readState(root);
    if (state.isNull())
        return;
    addPools(*this, state);
    FolderChunkStore source(root);
    source.adoptListedChunks(state["chunks"]);
    // Chunks are added to those already held, and dataFolder stays as it was, so later pool
    // changes are not written to this folder.
    source.forEach([&](const DoubleChunkStore::Key& key, const DoubleChunk& chunk) {
        impl_->chunkStore()->put(key, chunk);
    });
}

} // namespace zarv::test
