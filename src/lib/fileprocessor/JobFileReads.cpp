#include "fileprocessor/JobFileReads.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace zarv {

JobFileReads::JobFileReads(JobCatalogWriter& reader, const data::JobFileList& files)
    : reader_(reader), files_(files) {}

bool JobFileReads::read(std::size_t index, data::FileInfo& file, std::optional<data::StoredFileVersion>& latest) {
    const std::size_t number = index / kWindowFiles;
    const std::shared_ptr<Window> held = window(number, true);
    // The first worker in a window reads the next one ahead, while the
    // others go on with this one's files, so that none of them waits for it.
    if (index % kWindowFiles == 0 && (number + 1) * kWindowFiles < files_.size())
        readAhead(number + 1);
    if (!held->ready.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(held->lock);
        if (!held->ready.load(std::memory_order_relaxed))
            fill(number, *held);
    }
    const std::size_t place = index % kWindowFiles;
    if (place < held->files.size() && held->files[place]) {
        file = std::move(*held->files[place]);
        held->files[place].reset();
        latest = held->latest[place] ? std::move(*held->latest[place]) : data::StoredFileVersion();
        held->latest[place].reset();
        return true;
    }
    latest.reset();
    const std::string guid = files_.fileInfoGUID(index);
    return reader_.read(
        [&](Poco::Data::Session& session) { return data::FileInfoStore(&session).getFileInfo(guid, file); });
}

void JobFileReads::readAhead(std::size_t number) {
    const std::shared_ptr<Window> ahead = window(number, false);
    std::unique_lock<std::mutex> lock(ahead->lock, std::try_to_lock);
    if (lock.owns_lock() && !ahead->ready.load(std::memory_order_relaxed))
        fill(number, *ahead);
}

std::shared_ptr<JobFileReads::Window> JobFileReads::window(std::size_t number, bool entered) {
    std::lock_guard<std::mutex> lock(windowsLock_);
    // Workers are past the windows before the one before this.
    while (entered && !windows_.empty() && windows_.begin()->first + 1 < number)
        windows_.erase(windows_.begin());
    std::shared_ptr<Window>& window = windows_[number];
    if (!window)
        window = std::make_shared<Window>();
    return window;
}

void JobFileReads::fill(std::size_t number, Window& window) {
    struct MarkReady {
        Window& window;
        ~MarkReady() { window.ready.store(true, std::memory_order_release); }
    } markReady{window};
    const std::size_t first = number * kWindowFiles;
    const std::size_t count = std::min(files_.size(), first + kWindowFiles) - first;
    std::vector<std::string> guids;
    guids.reserve(count);
    std::unordered_map<std::string_view, std::size_t> places;
    places.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        guids.push_back(files_.fileInfoGUID(first + i));
        places.emplace(guids.back(), i); // a file listed twice is read on its own the second time
    }
    data::FileInfoStore::FileInfoList files;
    data::StoredFileVersionStore::VersionList versions;
    // One read, so each file's version is the latest of the moment its row was read.
    const bool read = reader_.read([&](Poco::Data::Session& session) {
        return data::FileInfoStore(&session).getFileInfos(guids, files) &&
               data::StoredFileVersionStore(&session).getLatestVersionsOfFiles(guids, versions);
    });
    // Files left out are read on their own.
    window.files.resize(count);
    window.latest.resize(count);
    if (read) {
        for (data::FileInfo& file : files) {
            if (const auto place = places.find(file.fileInfoGUID); place != places.end())
                window.files[place->second] = std::make_unique<data::FileInfo>(std::move(file));
        }
        for (data::StoredFileVersion& version : versions) {
            if (const auto place = places.find(version.fileInfoGUID); place != places.end())
                window.latest[place->second] = std::make_unique<data::StoredFileVersion>(std::move(version));
        }
    }
}

} // namespace zarv
