#include "PackSyncRounds.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <unistd.h>

namespace zarv::test {

void DataSync::sync(const std::vector<const PackFile*>& packs, const std::vector<std::string>&) {
    for (const PackFile* pack : packs)
        if (::fdatasync(pack->fd()) != 0)
            throw Poco::FileException("cannot sync", pack->path().string());
}

PackSyncRounds::PackSyncRounds(std::shared_ptr<PackSync> sync, bool grouped)
    : sync_(std::move(sync)), grouped_(grouped) {}

void PackSyncRounds::run(const std::vector<Waiting>& round) {
    std::vector<const PackFile*> packs;
    std::vector<std::string> covered;
    for (const Waiting& caller : round) {
        covered.push_back(caller.label);
        for (const auto& pack : caller.packs)
            packs.push_back(pack.get());
    }
    std::sort(packs.begin(), packs.end());
    packs.erase(std::unique(packs.begin(), packs.end()), packs.end());
    sync_->sync(packs, covered);
}

bool PackSyncRounds::failed(std::uint64_t ticket) const {
    return std::any_of(failedRounds_.begin(), failedRounds_.end(),
                       [&](const auto& range) { return ticket >= range.first && ticket <= range.second; });
}

void PackSyncRounds::await(const std::string& label, std::vector<std::shared_ptr<PackFile>> packs) {
    if (!grouped_) {
        run({Waiting{label, std::move(packs)}});
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = ++requested_;
    waiting_.push_back(Waiting{label, std::move(packs)});
    while (covered_ < ticket) {
        if (running_) {
            roundEnded_.wait(lock);
            continue;
        }
        // This caller runs the round, for itself and everyone waiting.
        running_ = true;
        const std::uint64_t first = covered_ + 1;
        const std::uint64_t covers = requested_;
        const std::vector<Waiting> round = std::move(waiting_);
        waiting_.clear();
        lock.unlock();
        bool synced = true;
        try {
            run(round);
        } catch (const Poco::Exception&) {
            synced = false;
        }
        lock.lock();
        running_ = false;
        covered_ = covers;
        if (!synced)
            failedRounds_.emplace_back(first, covers);
        roundEnded_.notify_all();
    }
    if (failed(ticket))
        throw Poco::FileException("cannot sync the packs");
}

} // namespace zarv::test
