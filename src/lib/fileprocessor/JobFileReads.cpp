#include "fileprocessor/JobFileReads.h"

namespace zarv {

JobFileReads::JobFileReads(JobCatalogWriter& reader, const data::JobFileList& files)
    : reader_(reader), files_(files) {}

bool JobFileReads::read(std::size_t index, data::FileInfo& file, std::optional<data::StoredFileVersion>& latest) {
    const std::string guid = files_.fileInfoGUID(index);
    const std::size_t number = index / kWindowFiles;
    const std::shared_ptr<Window> held = window(number, true);
    // The first worker in a window reads the next one ahead, while the
    // others go on with this one's files, so that none of them waits for it.
    if (index % kWindowFiles == 0 && (number + 1) * kWindowFiles < files_.size())
        readAhead(number + 1);
    {
        std::lock_guard<std::mutex> lock(held->lock);
        if (!held->read)
            fill(number, *held);
        const auto found = held->files.find(guid);
        if (found != held->files.end()) {
            file = std::move(found->second);
            held->files.erase(found);
            latest = data::StoredFileVersion();
            if (const auto version = held->latest.find(guid); version != held->latest.end()) {
                latest = std::move(version->second);
                held->latest.erase(version);
            }
            return true;
        }
    }
    latest.reset();
    return reader_.read(
        [&](Poco::Data::Session& session) { return data::FileInfoStore(&session).getFileInfo(guid, file); });
}

void JobFileReads::readAhead(std::size_t number) {
    const std::shared_ptr<Window> ahead = window(number, false);
    std::unique_lock<std::mutex> lock(ahead->lock, std::try_to_lock);
    if (lock.owns_lock() && !ahead->read)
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
    window.read = true;
    std::vector<std::string> guids;
    for (std::size_t i = number * kWindowFiles; i < std::min(files_.size(), (number + 1) * kWindowFiles); ++i)
        guids.push_back(files_.fileInfoGUID(i));
    data::FileInfoStore::FileInfoList files;
    data::StoredFileVersionStore::VersionList versions;
    // One read, so each file's version is the latest of the moment its row was read.
    const bool read = reader_.read([&](Poco::Data::Session& session) {
        return data::FileInfoStore(&session).getFileInfos(guids, files) &&
               data::StoredFileVersionStore(&session).getLatestVersionsOfFiles(guids, versions);
    });
    // Files left out are read on their own.
    if (!read)
        return;
    for (data::FileInfo& file : files) {
        std::string guid = file.fileInfoGUID;
        window.files.emplace(std::move(guid), std::move(file));
    }
    for (data::StoredFileVersion& version : versions) {
        std::string guid = version.fileInfoGUID;
        window.latest.emplace(std::move(guid), std::move(version));
    }
}

} // namespace zarv
