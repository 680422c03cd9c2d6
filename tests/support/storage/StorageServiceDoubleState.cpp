// The double's pools and chunks on disk, so that a restarted double program
// serves what it held before.
#include "StorageServiceDoubleImpl.h"

#include "utils/CryptoUtils.h"

#include <Poco/Exception.h>
#include <json/reader.h>
#include <json/writer.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv::test {

namespace {

namespace fs = std::filesystem;

// Writes a file 0600 under a temporary name and renames it into place.
void writeAtomically(const fs::path& path, const std::string& bytes) {
    const fs::path temporary = path.string() + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw Poco::FileException("cannot write", temporary.string());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written <= 0) {
            ::close(fd);
            throw Poco::FileException("cannot write", temporary.string());
        }
        done += static_cast<std::size_t>(written);
    }
    ::fsync(fd);
    ::close(fd);
    fs::rename(temporary, path);
}

std::string chunkFileName(const std::tuple<std::string, std::string, std::int32_t>& key) {
    return std::get<0>(key) + "-" + std::to_string(std::get<2>(key)) + "-" + std::get<1>(key);
}

void makePrivateFolder(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

} // namespace

void StorageServiceDouble::saveState(const std::string& folder) const {
    const fs::path root(folder);
    makePrivateFolder(root / "chunks");
    Json::Value state(Json::objectValue);
    state["pools"] = Json::Value(Json::arrayValue);
    state["chunks"] = Json::Value(Json::arrayValue);
    std::set<std::string> kept;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (const VaultRingID& id : impl_->poolOrder) {
            const DoublePool& pool = impl_->poolsById.at(id);
            Json::Value entry;
            entry["id"] = pool.id.toString();
            entry["name"] = pool.name;
            entry["joined"] = pool.joined;
            entry["enabled"] = pool.enabled;
            entry["password"] = pool.password;
            entry["key"] = hexEncode(pool.key);
            state["pools"].append(entry);
        }
        for (const auto& [key, chunk] : impl_->chunks) {
            const std::string name = chunkFileName(key);
            const fs::path file = root / "chunks" / name;
            // A chunk's bytes never change under its name, so each is written once.
            if (!fs::exists(file))
                writeAtomically(file, chunk->bytes);
            kept.insert(name);
            Json::Value entry;
            entry["pool"] = std::get<0>(key);
            entry["dhtID"] = std::get<1>(key);
            entry["type"] = std::get<2>(key);
            entry["file"] = name;
            entry["owner"] = chunk->owner;
            entry["signature"] = chunk->signature;
            entry["replicationCount"] = chunk->replicationCount;
            entry["preferredStorageLocations"] = chunk->preferredStorageLocations;
            entry["holders"] = Json::Value(Json::arrayValue);
            for (const auto& [owner, origin] : chunk->holders) {
                Json::Value holder(Json::arrayValue);
                holder.append(owner);
                holder.append(origin);
                entry["holders"].append(holder);
            }
            state["chunks"].append(entry);
        }
    }
    writeAtomically(root / "state.json", Json::writeString(Json::StreamWriterBuilder(), state));
    for (const auto& entry : fs::directory_iterator(root / "chunks"))
        if (!kept.count(entry.path().filename().string()) && entry.path().extension() != ".new")
            fs::remove(entry.path());
}

void StorageServiceDouble::loadState(const std::string& folder) {
    const fs::path root(folder);
    makePrivateFolder(root);
    std::ifstream in(root / "state.json", std::ios::binary);
    if (!in)
        return;
    Json::Value state;
    std::string errors;
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &state, &errors))
        throw Poco::DataFormatException("unreadable state", (root / "state.json").string());
    for (const Json::Value& entry : state["pools"]) {
        DoublePool pool;
        pool.id = VaultRingID(entry["id"].asString());
        pool.name = entry["name"].asString();
        pool.joined = entry["joined"].asBool();
        pool.enabled = entry["enabled"].asBool();
        pool.password = entry["password"].asString();
        hexDecode(entry["key"].asString(), pool.key);
        addPool(pool);
    }
    for (const Json::Value& entry : state["chunks"]) {
        DoubleChunk chunk;
        std::ifstream bytes(root / "chunks" / entry["file"].asString(), std::ios::binary);
        std::ostringstream content;
        content << bytes.rdbuf();
        chunk.bytes = content.str();
        chunk.owner = entry["owner"].asString();
        chunk.signature = entry["signature"].asString();
        chunk.replicationCount = entry["replicationCount"].asInt();
        chunk.preferredStorageLocations = entry["preferredStorageLocations"].asString();
        for (const Json::Value& holder : entry["holders"])
            chunk.holders.emplace(holder[0].asString(), holder[1].asString());
        storeChunk(VaultRingID(entry["pool"].asString()), entry["dhtID"].asString(), entry["type"].asInt(), chunk);
    }
}

} // namespace zarv::test
