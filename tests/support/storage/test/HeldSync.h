#pragma once

// A sync for the stand-in's tests: it records what each round covers and can
// be held, so that a test sees what is answered while a round runs.

#include "PackSyncRounds.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zarv::test {

// Records each round's labels; while held, a round waits before syncing.
class HeldSync : public PackSync {
public:
    void sync(const std::vector<const PackFile*>& packs, const std::vector<std::string>& covered) override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            rounds_.push_back(covered);
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
        }
        DataSync().sync(packs, covered);
        std::lock_guard<std::mutex> lock(mutex_);
        ended_.insert(covered.begin(), covered.end());
    }

    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Waits until this many rounds began (ended or held).
    bool waitForRounds(std::size_t rounds) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return rounds_.size() >= rounds; });
    }
    // Waits until a round covering the chunk began.
    bool waitForRoundCovering(const std::string& chunk) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const std::vector<std::string>& round : rounds_)
                for (const std::string& label : round)
                    if (label.find(chunk) != std::string::npos)
                        return true;
            return false;
        });
    }
    bool ended(const std::string& chunk) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(ended_.begin(), ended_.end(),
                           [&](const std::string& label) { return label.find(chunk) != std::string::npos; });
    }
    std::vector<std::vector<std::string>> rounds() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rounds_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::vector<std::vector<std::string>> rounds_;
    std::set<std::string> ended_;
};

} // namespace zarv::test
