#pragma once

// The agent's data folder on a disk a test fills up and frees again (header
// only; users link zarv_sqliteutils). Where this process may mount, a small
// tmpfs on the folder, in a mount namespace of the calling thread's own
// (children it forks later share it; the host never sees the mount, and it
// goes with the process whatever happens). Elsewhere, a byte budget for the
// catalogs' writes (SqliteWriteBudget) in memory shared with the agent
// children forked later: the same full disk as the catalog meets it.

#include "sqliteutils/SqliteWriteBudget.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zarv::test {

class FullDataFolder {
public:
    virtual ~FullDataFolder() = default;
    // What makes the disk full, for the test's output.
    virtual std::string kind() const = 0;
    // Leaves about that many bytes for the agent's writes.
    virtual void leave(std::uint64_t bytes) = 0;
    // The space comes back.
    virtual void free() = 0;
};

class TmpfsDataFolder : public FullDataFolder {
public:
    // Mounts a tmpfs of that size on the folder; null where this process may not.
    static std::unique_ptr<TmpfsDataFolder> mount(const std::string& folder, std::uint64_t size) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return nullptr;
        const std::string options = "size=" + std::to_string(size) + ",mode=0700";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return nullptr;
        return std::unique_ptr<TmpfsDataFolder>(new TmpfsDataFolder(folder));
    }

    ~TmpfsDataFolder() override {
        free();
        ::umount2(folder_.c_str(), MNT_DETACH);
    }

    std::string kind() const override { return "a tmpfs on the data folder"; }

    void leave(std::uint64_t bytes) override {
        free();
        struct statvfs disk {};
        if (::statvfs(folder_.c_str(), &disk) != 0)
            throw std::runtime_error("statvfs of the data folder failed");
        const std::uint64_t available = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
        if (available <= bytes)
            return;
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int failed = fd < 0 ? errno : ::posix_fallocate(fd, 0, static_cast<off_t>(available - bytes));
        if (fd >= 0)
            ::close(fd);
        if (failed != 0)
            throw std::runtime_error("cannot fill the data folder: " + std::to_string(failed));
    }

    void free() override { ::unlink(filler().c_str()); }

private:
    explicit TmpfsDataFolder(std::string folder) : folder_(std::move(folder)) {}
    std::string filler() const { return folder_ + "/filler"; }

    std::string folder_;
};

class BudgetedDataFolder : public FullDataFolder {
public:
    BudgetedDataFolder() {
        void* shared = ::mmap(nullptr, sizeof(Budget), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
            throw std::runtime_error("no shared memory for the write budget");
        budget_ = new (shared) Budget(-1);
        if (!data::SqliteWriteBudget::install(budget_))
            throw std::runtime_error("SQLite's system calls cannot be replaced");
    }

    ~BudgetedDataFolder() override {
        data::SqliteWriteBudget::uninstall();
        ::munmap(budget_, sizeof(Budget));
    }

    std::string kind() const override { return "a byte budget for the catalogs' writes"; }
    void leave(std::uint64_t bytes) override { budget_->store(static_cast<std::int64_t>(bytes)); }
    void free() override { budget_->store(-1); }

private:
    using Budget = std::atomic<std::int64_t>;
    static_assert(Budget::is_always_lock_free, "shared with another process");
    Budget* budget_ = nullptr;
};

} // namespace zarv::test
