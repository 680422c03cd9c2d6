/*
 * Makes SQLite's file writes fail as on a full disk once a byte budget is used up. Installing
 * swaps the write calls of the default VFS for wrappers that ask spend() first and then forward to
 * the saved real call. The budget is the caller's own atomic counter, reached through a global
 * pointer, so it must stay alive until uninstall() has cleared that pointer.
 */
#include "sqliteutils/SqliteWriteBudget.h"

#include <sqlite3.h>

#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

namespace zarv::data {
namespace {

std::atomic<std::atomic<std::int64_t>*> installedBudget{nullptr};

using WriteCall = ssize_t (*)(int, const void*, size_t);
using PwriteCall = ssize_t (*)(int, const void*, size_t, off_t);
using Pwrite64Call = ssize_t (*)(int, const void*, size_t, off64_t);

// SQLite's own calls, taken when the seam is installed.
sqlite3_syscall_ptr realWrite = nullptr;
sqlite3_syscall_ptr realPwrite = nullptr;
sqlite3_syscall_ptr realPwrite64 = nullptr;

ssize_t budgetedWrite(int fd, const void* buffer, size_t count) {
    if (!SqliteWriteBudget::spend(count))
        return -1;
    return reinterpret_cast<WriteCall>(realWrite)(fd, buffer, count);
}

ssize_t budgetedPwrite(int fd, const void* buffer, size_t count, off_t offset) {
    if (!SqliteWriteBudget::spend(count))
        return -1;
    return reinterpret_cast<PwriteCall>(realPwrite)(fd, buffer, count, offset);
}

ssize_t budgetedPwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
    if (!SqliteWriteBudget::spend(count))
        return -1;
    return reinterpret_cast<Pwrite64Call>(realPwrite64)(fd, buffer, count, offset);
}

struct Replacement {
    const char* name;
    sqlite3_syscall_ptr* real;
    sqlite3_syscall_ptr budgeted;
};

const Replacement kReplacements[] = {
    {"write", &realWrite, reinterpret_cast<sqlite3_syscall_ptr>(&budgetedWrite)},
    {"pwrite", &realPwrite, reinterpret_cast<sqlite3_syscall_ptr>(&budgetedPwrite)},
    {"pwrite64", &realPwrite64, reinterpret_cast<sqlite3_syscall_ptr>(&budgetedPwrite64)},
};

} // namespace

bool SqliteWriteBudget::install(std::atomic<std::int64_t>* budget) {
    sqlite3_vfs* files = sqlite3_vfs_find(nullptr);
    // System calls can be replaced only from version 3 of the VFS interface on.
    if (!files || files->iVersion < 3 || !files->xSetSystemCall)
        return false;
    installedBudget = budget;
    for (const Replacement& call : kReplacements) {
        // A call this build of SQLite does not make is left alone.
        sqlite3_syscall_ptr real = files->xGetSystemCall(files, call.name);
        // When the wrapper is already in place, saving it as the real call would make it call
        // itself without end, so a second install only changes the budget.
        if (!real || real == call.budgeted)
            continue;
        *call.real = real;
        if (files->xSetSystemCall(files, call.name, call.budgeted) != SQLITE_OK)
            return false;
    }
    return true;
}

void SqliteWriteBudget::uninstall() {
    // Passing null restores SQLite's default call. An entry that no longer points to the wrapper
    // belongs to someone else and stays as it is.
    if (sqlite3_vfs* files = sqlite3_vfs_find(nullptr); files && files->iVersion >= 3 && files->xSetSystemCall)
        for (const Replacement& call : kReplacements)
            if (files->xGetSystemCall(files, call.name) == call.budgeted)
                files->xSetSystemCall(files, call.name, nullptr);
    installedBudget = nullptr;
}

bool SqliteWriteBudget::spend(std::uint64_t bytes) {
    std::atomic<std::int64_t>* budget = installedBudget.load();
    if (!budget)
        return true;
    std::int64_t left = budget->load();
    // A negative counter means no limit: such writes pass and are not counted.
    while (left >= 0) {
        // A write is refused whole and costs nothing: with 100 left, a write of 60 leaves 40, a
        // second 60 fails with ENOSPC, and the 40 remain for a smaller write.
        if (static_cast<std::uint64_t>(left) < bytes) {
            errno = ENOSPC;
            return false;
        }
        // A failed exchange reloads left, so the next round checks the amount another thread has
        // just changed.
        if (budget->compare_exchange_weak(left, left - static_cast<std::int64_t>(bytes)))
            return true;
    }
    return true;
}

} // namespace zarv::data
