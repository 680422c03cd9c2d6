#pragma once

// The backup and restore tests' fixture: the seeded identity of the chunker
// tests, the file-processor and recovery subsystems, catalog rows for a whole
// tree on disk (folders with their children), the published job statuses,
// and checks that a restored tree matches the original.

#include "filechunker/ChunkerTestSupport.h"
#include "FileText.h"
#include "TraceCapture.h"

#include "filemonitor/FileManagementSubsystem.h"
#include "fileprocessor/FileProcessorSubsystem.h"
#include "fileprocessor/RecoverySubsystem.h"
#include "tasks/TaskQueue.h"
#include "utils/NotificationCenter.h"

#include <Poco/AutoPtr.h>

#include <algorithm>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <utime.h>

namespace zarv::test {

// Every entry below a folder, by path relative to it.
inline std::vector<std::string> entriesBelow(const std::string& root) {
    std::vector<std::string> entries;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        entries.push_back(it->path().lexically_relative(root).string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The restored entry matches the original: type, bytes, link target, mode
// bits and modification time to the second.
inline void expectSameEntry(const std::string& original, const std::string& restored) {
    SCOPED_TRACE(restored);
    struct stat a {}, b {};
    ASSERT_EQ(0, ::lstat(original.c_str(), &a));
    ASSERT_EQ(0, ::lstat(restored.c_str(), &b)) << "missing";
    EXPECT_EQ(a.st_mode & S_IFMT, b.st_mode & S_IFMT);
    if (S_ISLNK(a.st_mode)) {
        EXPECT_EQ(std::filesystem::read_symlink(original), std::filesystem::read_symlink(restored));
    } else {
        EXPECT_EQ(a.st_mode & 07777, b.st_mode & 07777);
    }
    if (S_ISREG(a.st_mode)) {
        EXPECT_EQ(a.st_size, b.st_size);
        EXPECT_TRUE(readWholeFile(original) == readWholeFile(restored));
    }
    if (!S_ISDIR(a.st_mode)) {
        EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    }
}

// What a restore is compared on: type and mode bits, size, modified second,
// link target and bytes (empty for an entry the process cannot read).
struct EntryState {
    mode_t mode = 0;
    off_t size = 0;
    std::time_t modified = 0;
    std::string target;
    std::string content;
    bool operator==(const EntryState& other) const {
        return mode == other.mode && size == other.size && modified == other.modified && target == other.target &&
               content == other.content;
    }
};

inline void PrintTo(const EntryState& state, std::ostream* out) {
    *out << std::oct << state.mode << std::dec << " size " << state.size << " time " << state.modified << " target '"
         << state.target << "'";
}

namespace detail {
inline void describeBelow(int folder, const std::string& prefix, std::map<std::string, EntryState>& out) {
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!dir) {
        if (listing >= 0)
            ::close(listing);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.push_back(entry->d_name);
    ::closedir(dir);
    for (const std::string& name : names) {
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        EntryState state;
        state.mode = info.st_mode;
        state.modified = info.st_mtim.tv_sec;
        const std::string path = prefix + name;
        if (S_ISLNK(info.st_mode)) {
            char target[8192];
            const ssize_t n = ::readlinkat(folder, name.c_str(), target, sizeof target);
            state.target.assign(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        } else if (S_ISREG(info.st_mode)) {
            state.size = info.st_size;
            const int file = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            char buffer[65536];
            for (ssize_t n; file >= 0 && (n = ::read(file, buffer, sizeof buffer)) > 0;)
                state.content.append(buffer, static_cast<std::size_t>(n));
            if (file >= 0)
                ::close(file);
        }
        out[path] = state;
        if (S_ISDIR(info.st_mode)) {
            const int child = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                describeBelow(child, path + "/", out);
                ::close(child);
            }
        }
    }
}
} // namespace detail

// Every entry below root by relative path, reached through descriptors (so
// paths beyond PATH_MAX too); a folder that cannot be read shows no children.
inline std::map<std::string, EntryState> describeTree(const std::string& root) {
    std::map<std::string, EntryState> entries;
    const int folder = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        detail::describeBelow(folder, "", entries);
        ::close(folder);
    }
    return entries;
}

inline void setTime(const std::string& path, std::time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

// The hard cases below tree.root()/data: an empty file, sizes either side of
// 1 MiB, nested folders and an empty one, relative, absolute and dangling
// links, an odd name, modes 0755 and 0600, old times. Its root folder.
inline std::string buildHardTree(const FileTreeBuilder& tree) {
    using Content = FileTreeBuilder::Content;
    constexpr std::uint64_t kMiB = FileTreeBuilder::kMiB;
    const std::string root = tree.folder("data");
    tree.file("data/empty", std::string());
    tree.file("data/below 1 MiB", kMiB - 1, Content::Mixed, 2);
    tree.file("data/one MiB", kMiB, Content::Incompressible, 3);
    tree.file("data/sub/above 1 MiB", kMiB + 1, Content::Compressible, 4);
    tree.file("data/sub/deeper/three MiB", 3 * kMiB + 1, Content::Mixed, 5);
    const std::string script = tree.file("data/sub/run.sh", "#!/bin/sh\necho hi\n");
    ::chmod(script.c_str(), 0755);
    const std::string secret = tree.file("data/sub/secret", "only me\n");
    ::chmod(secret.c_str(), 0600);
    tree.file("data/sp ace \xc3\xa4\xc3\xb6 back\\slash", "odd\n");
    tree.folder("data/empty folder");
    tree.link("data/relative link", "sub/run.sh");
    tree.link("data/absolute link", tree.path("data/sub/secret"));
    tree.link("data/dangling link", "no such file");
    setTime(tree.path("data/one MiB"), 946684800); // 2000-01-01
    setTime(tree.path("data/relative link"), 978307200);
    return root;
}

// Every entry below `original` is at the same place below `restored`, the same.
inline void expectSameTree(const std::string& original, const std::string& restored) {
    EXPECT_EQ(entriesBelow(original), entriesBelow(restored));
    for (const std::string& entry : entriesBelow(original))
        expectSameEntry(original + "/" + entry, restored + "/" + entry);
}

// A list restore of the rows (latest versions) into destination.
inline RestoreRequest restoreListOf(const std::vector<std::string>& ids, const std::string& destination,
                                    bool overwrite = false) {
    RestoreRequest request;
    for (const std::string& id : ids)
        request.fileList.push_back({id, 0, ""});
    request.destinationDirectory = destination;
    request.overwriteFiles = overwrite;
    return request;
}

// The backup and restore statuses the agent publishes, and waits for a
// restore's end.
class RestoreWatch {
public:
    RestoreWatch() {
        auto center = getBackupNotificationCenter();
        connections_.push_back(center->backupJobStatusChanged.connect(
            [this](const VRIdentifier&, const backup::BackupJobStatus& status) {
                std::lock_guard<std::mutex> lock(mutex_);
                backupStatuses.push_back(status.status);
            }));
        connections_.push_back(center->restoreJobStatusChanged.connect(
            [this](const VRIdentifier&, const backup::RestoreJobStatus& status) {
                std::lock_guard<std::mutex> lock(mutex_);
                restoreRecords.push_back(status);
                changed_.notify_all();
            }));
        connections_.push_back(center->backupPlanRunCompleted.connect(
            [this](const VRIdentifier&, const std::string& planGUID) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++runsCompleted;
                ++runsCompletedByPlan_[planGUID];
                changed_.notify_all();
            }));
    }

    ~RestoreWatch() {
        for (auto& connection : connections_)
            connection.disconnect();
    }

    // The last restore record of the job once it is 3, 4 or 5.
    backup::RestoreJobStatus waitForRestore(const std::string& jobID) {
        std::unique_lock<std::mutex> lock(mutex_);
        backup::RestoreJobStatus last;
        EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(120), [&] {
            for (const auto& record : restoreRecords)
                if (record.restoreGUID == jobID) {
                    last = record;
                }
            return last.status == backup::kJobCancelled || last.status == backup::kJobCompleted ||
                   last.status == backup::kJobFailed;
        }));
        lock.unlock();
        // The summary event follows the last record: wait for the job's end.
        waitWhileJobsRun({Task::RecoveryJob});
        return last;
    }

    // Until no task of these types is queued or running (at most two minutes).
    static void waitWhileJobsRun(std::initializer_list<Task::TaskType> types) {
        for (int tries = 0; tries < 12000 && jobRuns(types); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    static bool jobRuns(std::initializer_list<Task::TaskType> types) {
        TaskQueue::TaskList queued, running;
        TaskQueue::DeferredTaskList deferred;
        TaskQueue::instance().snapshot(queued, running, deferred);
        for (const auto& list : {queued, running})
            for (const auto& task : list)
                if (std::find(types.begin(), types.end(), task->type()) != types.end())
                    return true;
        return false;
    }

    // The plan's completed runs once there are at least `expected` (or after a
    // minute): a job leaves its slot before it reports its run, and a job of an
    // earlier case in the process may report its own late.
    int runsCompletedOf(const std::string& planGUID, int expected) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return runsCompletedByPlan_[planGUID] >= expected; });
        return runsCompletedByPlan_[planGUID];
    }

    std::vector<backup::RestoreJobStatus> restoreRecordsOf(const std::string& jobID) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<backup::RestoreJobStatus> records;
        for (const auto& record : restoreRecords)
            if (record.restoreGUID == jobID)
                records.push_back(record);
        return records;
    }

    std::vector<std::int32_t> backupStatuses;
    std::vector<backup::RestoreJobStatus> restoreRecords;
    int runsCompleted = 0;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<boost::signals2::connection> connections_;
    std::map<std::string, int> runsCompletedByPlan_;
};

class RestoreFixture : public ChunkerFixture, public RestoreWatch {
protected:
    RestoreFixture() {
        static std::once_flag once;
        std::call_once(once, [] { CatalogTestProcess::application->addSubsystem(new vrfm::FileManagementSubsystem); });
        processor->initialize(*CatalogTestProcess::application);
        recovery->initialize(*CatalogTestProcess::application);
        trace.attach();
    }

    ~RestoreFixture() override {
        // A cancelled job leaves its slot at once but its thread may still be
        // publishing to this case's watchers.
        waitWhileJobsRun({Task::BackupJob, Task::RecoveryJob});
        EXPECT_FALSE(jobRuns({Task::BackupJob, Task::RecoveryJob})) << "a job outlived its case";
        processor->uninitialize();
        recovery->uninitialize();
    }

    data::FileInfo addTree(const std::string& planGUID, const std::string& path) { return seed.addTree(planGUID, path); }

    // Starts the plan's backup and waits for its job to finish; the start's answer.
    bool backUp(const std::string& planGUID, const VRIdentifier& identity) {
        const bool started = processor->startJob(identity, planGUID);
        if (auto job = processor->findJob(identity, planGUID)) {
            EXPECT_TRUE(job->waitForDone(120000));
        }
        return started;
    }
    bool backUp(const std::string& planGUID) { return backUp(planGUID, seed.identity); }

    backup::RestoreJobStatus restore(const RestoreRequest& request) {
        std::string jobID;
        EXPECT_TRUE(recovery->startRecovery(seed.identity, seed.identity, request, jobID));
        return waitForRestore(jobID);
    }

    backup::RestoreJobStatus restoreAsOf(const PointInTimeRestoreRequest& request) {
        std::string jobID;
        EXPECT_TRUE(recovery->startPointInTimeRecovery(seed.identity, request, jobID));
        return waitForRestore(jobID);
    }

    std::string restoreFolder(const std::string& name) const {
        const std::string folder = CatalogTestProcess::folders->root() + "/restored-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name;
        std::filesystem::create_directories(folder);
        return folder;
    }

    // No hidden temporary entry was left in the folder or below.
    static bool noTemporaryLeft(const std::string& folder) {
        for (const std::string& entry : entriesBelow(folder))
            if (std::filesystem::path(entry).filename().string().rfind(".tmp", 0) == 0)
                return false;
        return true;
    }

    Poco::AutoPtr<FileProcessorSubsystem> processor{new FileProcessorSubsystem};
    Poco::AutoPtr<RecoverySubsystem> recovery{new RecoverySubsystem};
    TraceCapture trace;
};

} // namespace zarv::test
