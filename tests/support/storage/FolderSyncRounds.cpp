/*
 * Each call of sync draws a ticket, and whichever caller finds no round running does the fsync
 * with the mutex released, while the others sleep until covered_ reaches their ticket.
 */
#include "FolderSyncRounds.h"

#include <Poco/Exception.h>

#include <fcntl.h>
#include <unistd.h>

namespace zarv::test {

FolderSyncRounds::FolderSyncRounds(const std::filesystem::path& folder)
    : folder_(folder), fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0)
        throw Poco::FileException("cannot open the folder", folder.string());
}

FolderSyncRounds::~FolderSyncRounds() {
    ::close(fd_);
}

void FolderSyncRounds::sync() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = ++requested_;
    while (covered_ < ticket) {
        if (running_) {
            roundEnded_.wait(lock);
            continue;
        }
        // This caller runs the round, for itself and everyone who came before.
        running_ = true;
        // Taken before the fsync starts, as later renames may miss it: with 3 requested here and
        // ticket 4 drawn meanwhile, covered_ becomes 3 and caller 4 needs another round.
        const std::uint64_t covers = requested_;
        lock.unlock();
        const bool synced = ::fsync(fd_) == 0;
        lock.lock();
        running_ = false;
        if (synced)
            covered_ = covers;
        roundEnded_.notify_all();
        // Only this caller throws; a woken waiter runs its own round.
        if (!synced)
            throw Poco::FileException("cannot sync the folder", folder_.string());
    }
}

} // namespace zarv::test
