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

void PackSyncRounds::run(const Round& round) {
    std::vector<const PackFile*> packs;
    std::vector<std::string> covered;
    for (const auto& caller : round) {
        covered.push_back(caller->label);
        for (const auto& pack : caller->packs)
            packs.push_back(pack.get());
    }
    std::sort(packs.begin(), packs.end());
    packs.erase(std::unique(packs.begin(), packs.end()), packs.end());
    sync_->sync(packs, covered);
}

PackSyncRounds::Waiter::State PackSyncRounds::Waiter::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void PackSyncRounds::Waiter::set(State state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
}

void PackSyncRounds::Waiter::wake() {
    changed_.notify_one();
}

PackSyncRounds::Waiter::State PackSyncRounds::Waiter::awaitChange() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return state_ != Waiting; });
    return state_;
}

void PackSyncRounds::lead(std::unique_lock<std::mutex>& lock) {
    ++running_;
    const std::uint64_t covers = requested_;
    started_ = covers;
    Round round; // held here: the other round may serve and drop them meanwhile
    round.reserve(waiting_.size());
    for (const auto& [ticket, caller] : waiting_)
        round.push_back(caller);
    lock.unlock();
    bool synced = true;
    try {
        run(round);
    } catch (const Poco::Exception&) {
        synced = false;
    }
    round.clear();
    lock.lock();
    --running_;
    for (auto served = waiting_.begin(); served != waiting_.end() && served->first <= covers;
         served = waiting_.erase(served)) {
        if (served->first == handedTo_)
            handedTo_ = 0;
        served->second->set(synced ? Waiter::Served : Waiter::Failed);
        round.push_back(std::move(served->second));
    }
    // Callers that came while the rounds ran need a round of their own.
    if (const auto next = waiting_.upper_bound(started_); handedTo_ == 0 && next != waiting_.end()) {
        handedTo_ = next->first;
        next->second->set(Waiter::Lead);
        round.push_back(next->second);
    }
    lock.unlock();
    for (const auto& woken : round)
        woken->wake();
}

void PackSyncRounds::await(const std::string& label, std::vector<std::shared_ptr<PackFile>> packs) {
    const auto caller = std::make_shared<Waiter>(label, std::move(packs));
    if (!grouped_) {
        run({caller});
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = ++requested_;
    waiting_.emplace(ticket, caller);
    Waiter::State state = Waiter::Waiting;
    for (;;) {
        // Here with the lock held, not yet served.
        if (caller->state() == Waiter::Lead) {
            caller->set(Waiter::Waiting);
            if (handedTo_ == ticket)
                handedTo_ = 0;
        }
        if (running_ < kRoundsAtOnce && started_ < ticket) {
            lead(lock);
            state = caller->state();
            break;
        }
        lock.unlock();
        if ((state = caller->awaitChange()) != Waiter::Lead)
            break;
        lock.lock();
    }
    if (state == Waiter::Failed)
        throw Poco::FileException("cannot sync the packs");
}

} // namespace zarv::test
