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
    waiting_.emplace(ticket, Waiting{label, std::move(packs)});
    while (covered_ < ticket) {
        if (running_ == kRoundsAtOnce || started_ >= ticket) {
            roundEnded_.wait(lock);
            continue;
        }
        // This caller begins a round, for every caller not yet served.
        ++running_;
        const std::uint64_t first = covered_ + 1;
        const std::uint64_t covers = requested_;
        started_ = covers;
        std::vector<Waiting> round;
        for (const auto& [waiting, caller] : waiting_)
            round.push_back(caller); // a copy: the other round may serve and drop them meanwhile
        lock.unlock();
        bool synced = true;
        try {
            run(round);
        } catch (const Poco::Exception&) {
            synced = false;
        }
        lock.lock();
        --running_;
        if (!synced)
            failedRounds_.emplace_back(first, covers);
        if (covers > covered_) {
            covered_ = covers;
            waiting_.erase(waiting_.begin(), waiting_.upper_bound(covers));
        }
        roundEnded_.notify_all();
    }
    if (failed(ticket))
        throw Poco::FileException("cannot sync the packs");
}

} // namespace zarv::test
