// Grouped sync rounds under many callers at once: each caller is served only
// once a round that began after its call has ended, and none is left waiting
// when rounds overlap or fail, whether it waits or hands over what follows.
#include "PackSyncRounds.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarv::test {
namespace {

using namespace std::chrono_literals;

// Records each round (when it began, whom it covered, whether it ended) and
// takes a while, so that callers pile up behind the rounds; fails every
// `failEvery`th round when set.
class RecordingSync : public PackSync {
public:
    explicit RecordingSync(int failEvery = 0) : failEvery_(failEvery) {}

    void sync(const std::vector<const PackFile*>&, const std::vector<std::string>& covered) override {
        std::size_t round = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            round = rounds_.size();
            rounds_.push_back({covered, false});
        }
        std::this_thread::sleep_for(200us);
        const bool fails = failEvery_ > 0 && (round + 1) % static_cast<std::size_t>(failEvery_) == 0;
        std::lock_guard<std::mutex> lock(mutex_);
        rounds_[round].ended = !fails;
        if (fails)
            throw Poco::FileException("disk gone");
    }

    std::size_t begun() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rounds_.size();
    }
    // Whether a round begun as round `after` or later covered `label` and ended well.
    bool servedAfter(std::size_t after, const std::string& label) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t round = after; round < rounds_.size(); ++round)
            if (rounds_[round].ended)
                for (const std::string& covered : rounds_[round].covered)
                    if (covered == label)
                        return true;
        return false;
    }

private:
    struct Round {
        std::vector<std::string> covered;
        bool ended;
    };
    const int failEvery_;
    std::mutex mutex_;
    std::vector<Round> rounds_;
};

// Tallies the callers' outcomes, whether they waited or handed over what follows.
struct Outcomes {
    std::atomic<int> early{0}, failed{0}, told{0};
    void note(RecordingSync& sync, std::size_t before, const std::string& label, bool durable) {
        ++told;
        if (!durable)
            ++failed;
        else if (!sync.servedAfter(before, label))
            ++early;
    }
};

// Notes the outcome of a caller that handed over what follows its sync.
class NotedOutcome : public AfterSync {
public:
    NotedOutcome(Outcomes& outcomes, RecordingSync& sync, std::size_t before, std::string label)
        : outcomes_(outcomes), sync_(sync), before_(before), label_(std::move(label)) {}
    void synced(bool durable) override { outcomes_.note(sync_, before_, label_, durable); }

private:
    Outcomes& outcomes_;
    RecordingSync& sync_;
    const std::size_t before_;
    const std::string label_;
};

TEST(PackSyncRoundsTest, EveryCallerIsServedOnceByARoundBegunAfterItsCall) {
    for (const int failEvery : {0, 3}) {
        SCOPED_TRACE(failEvery == 0 ? "every round syncs" : "every third round fails");
        const auto sync = std::make_shared<RecordingSync>(failEvery);
        auto rounds = std::make_unique<PackSyncRounds>(sync, true);
        constexpr int kCallers = 16;
        constexpr int kCalls = 150;
        Outcomes outcomes;
        std::vector<std::thread> callers;
        for (int caller = 0; caller < kCallers; ++caller)
            callers.emplace_back([&, caller] {
                // Odd callers go on at once, even ones wait.
                for (int call = 0; call < kCalls; ++call) {
                    const std::string label = std::to_string(caller) + "/" + std::to_string(call);
                    const std::size_t before = sync->begun();
                    if (caller % 2 == 1) {
                        rounds->handOver(label, {}, std::make_unique<NotedOutcome>(outcomes, *sync, before, label));
                        continue;
                    }
                    bool durable = true;
                    try {
                        rounds->await(label, {});
                    } catch (const Poco::FileException&) {
                        durable = false;
                    }
                    outcomes.note(*sync, before, label, durable);
                }
            });
        for (std::thread& thread : callers)
            thread.join();
        rounds.reset(); // ends once every caller handed over was told
        EXPECT_EQ(kCallers * kCalls, outcomes.told);
        EXPECT_EQ(0, outcomes.early) << "callers served before a round covering them ended";
        if (failEvery > 0) {
            EXPECT_GT(outcomes.failed, 0);
        } else {
            EXPECT_EQ(0, outcomes.failed);
        }
        // Grouped: far fewer rounds than callers.
        EXPECT_LT(sync->begun(), std::size_t(kCallers * kCalls));
    }
}

// Holds every round until released.
class HeldSync : public PackSync {
public:
    void sync(const std::vector<const PackFile*>&, const std::vector<std::string>&) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++begun_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    bool waitForRounds(int rounds) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return begun_ >= rounds; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int begun_ = 0;
    bool released_ = false;
};

TEST(PackSyncRoundsTest, ACallerThatCameWhileTheRoundsRanGetsARoundWithoutFurtherCallers) {
    const auto sync = std::make_shared<HeldSync>();
    PackSyncRounds rounds(sync, true);
    std::vector<std::future<void>> calls;
    const auto call = [&](const std::string& label) {
        calls.push_back(std::async(std::launch::async, [&rounds, label] { rounds.await(label, {}); }));
    };
    call("first");
    ASSERT_TRUE(sync->waitForRounds(1));
    call("second");
    ASSERT_TRUE(sync->waitForRounds(2));
    call("late"); // both rounds run: it waits for one of them to end
    std::this_thread::sleep_for(50ms);
    sync->release();
    for (auto& done : calls)
        ASSERT_EQ(std::future_status::ready, done.wait_for(30s));
}

} // namespace
} // namespace zarv::test
