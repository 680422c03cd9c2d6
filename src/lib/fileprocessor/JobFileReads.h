#pragma once

#include "fileprocessor/filechunker/JobCatalogWriter.h"

#include "datastore/BackupJobStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/StoredFileVersionStore.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarv {

// What a backup job's workers read for each of its files (the file's row and
// its latest version), read for a window of the job's files at a time (a few
// IN queries on a read connection of the job's writer) and handed out from
// memory, each once. Workers take the job's files in order, so only the
// window they are in, the one before and the next one (read ahead by the
// first worker to enter a window) are held. A file the window misses is
// read on its own.
class JobFileReads {
public:
    static constexpr std::size_t kWindowFiles = 256;

    // The job's files, in the order workers take them; kept by reference.
    JobFileReads(JobCatalogWriter& reader, const data::JobFileList& files);

    // The rows of the job's file `index`: false when its row can't be read.
    // `latest` is its latest version as read with it (not valid when it has
    // none), or empty when that is still to be read.
    bool read(std::size_t index, data::FileInfo& file, std::optional<data::StoredFileVersion>& latest);

private:
    // A window's rows by the files' places in it. Filled once under its
    // lock; then each place is taken by the one worker given its file, so
    // a worker finding the window `ready` takes its rows without the lock.
    struct Window {
        std::mutex lock;
        std::atomic<bool> ready = false; // also when its read threw: its files are then read on their own
        // Each row freed as it is taken.
        std::vector<std::unique_ptr<data::FileInfo>> files;
        std::vector<std::unique_ptr<data::StoredFileVersion>> latest;
    };

    // The window `number`, made when new; one a worker `entered` lets the
    // windows before the one before it go.
    std::shared_ptr<Window> window(std::size_t number, bool entered);
    // Fills the window `number` unless it is read or being read.
    void readAhead(std::size_t number);
    void fill(std::size_t number, Window& window);

    JobCatalogWriter& reader_;
    const data::JobFileList& files_;
    std::mutex windowsLock_;
    std::map<std::size_t, std::shared_ptr<Window>> windows_;
};

} // namespace zarv
