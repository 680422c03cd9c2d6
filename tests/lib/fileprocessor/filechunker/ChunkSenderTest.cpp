#include "fileprocessor/filechunker/ChunkSender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace zarv::test {
namespace {

// Holds the sends that call `wait` until `open`.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void waitForWaiting(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ >= count; });
    }
    bool waitForWaitingFor(int count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return waiting_ >= count; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// Sends run on the sender's threads until its queue is full, then on the
// caller's; each ends once.
TEST(ChunkSenderTest, AFullQueueSendsOnTheCallersThreadAndEverySendEndsOnce) {
    Gate gate;
    std::atomic<int> ended{0};
    std::atomic<int> acceptedCount{0};
    std::mutex threadsLock;
    std::set<std::thread::id> senders;
    {
        ChunkSender sender(2, 1, {});
        const auto send = [&](bool holds) {
            return ChunkSender::Send{[&, holds] {
                                         {
                                             std::lock_guard<std::mutex> lock(threadsLock);
                                             senders.insert(std::this_thread::get_id());
                                         }
                                         if (holds)
                                             gate.wait();
                                         return true;
                                     },
                                     [&](bool accepted) {
                                         acceptedCount += accepted;
                                         ++ended;
                                     }};
        };
        // Each taken by a sending thread before the next comes.
        sender.send(send(true));
        gate.waitForWaiting(1);
        sender.send(send(true));
        gate.waitForWaiting(2);
        sender.send(send(false)); // queued
        sender.send(send(false)); // the queue is full: sent here
        {
            std::lock_guard<std::mutex> lock(threadsLock);
            EXPECT_TRUE(senders.count(std::this_thread::get_id()));
        }
        EXPECT_EQ(1, ended.load());
        gate.open();
        sender.drain();
        EXPECT_EQ(4, ended.load());
        EXPECT_EQ(4, acceptedCount.load());
    }
    EXPECT_EQ(3u, senders.size());
}

// Places are bounded apart from the queue; a reserved send is queued (never
// run on the caller's thread) even when the queue is full, and drain waits
// for the places taken.
TEST(ChunkSenderTest, ReservedSendsAreQueuedWhateverTheQueueAndDrainWaitsForThem) {
    Gate gate;
    std::atomic<int> ended{0};
    std::atomic<bool> sentHere{false};
    const std::thread::id caller = std::this_thread::get_id();
    ChunkSender sender(1, 1, {}, 2);
    const auto send = [&](bool holds) {
        return ChunkSender::Send{[&, holds] {
                                     sentHere = sentHere || std::this_thread::get_id() == caller;
                                     if (holds)
                                         gate.wait();
                                     return true;
                                 },
                                 [&](bool) { ++ended; }};
    };
    ASSERT_TRUE(sender.reserve());
    ASSERT_TRUE(sender.reserve());
    EXPECT_FALSE(sender.reserve()); // both places taken
    sender.sendReserved(send(true));
    gate.waitForWaiting(1);
    ASSERT_TRUE(sender.reserve());
    sender.sendReserved(send(false)); // queued: the queue is now full
    EXPECT_FALSE(sender.reserve());   // no room in the queue
    sender.sendReserved(send(false)); // beyond the queue's length, still queued
    EXPECT_FALSE(sender.drainFor(std::chrono::milliseconds(20)));

    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.open();
    });
    sender.drain();
    opener.join();
    EXPECT_EQ(3, ended.load());
    EXPECT_FALSE(sentHere.load());
    EXPECT_TRUE(sender.reserve());
    EXPECT_FALSE(sender.drainFor(std::chrono::milliseconds(20))); // a place taken is a send to come
    sender.sendReserved(send(false));
    sender.drain();
    EXPECT_EQ(4, ended.load());
}

// Sends queued in one burst (a commit's) reach every idle sender, though the
// one queueing them wakes only the first: each held until all are under way.
TEST(ChunkSenderTest, ABurstOfQueuedSendsIsSpreadOverEveryIdleSender) {
    constexpr int kSenders = 4;
    for (int round = 0; round < 20; ++round) {
        Gate gate;
        std::atomic<int> ended{0};
        ChunkSender sender(kSenders, 1, {}, 2 * kSenders);
        for (int i = 0; i < 2 * kSenders; ++i)
            ASSERT_TRUE(sender.reserve());
        for (int i = 0; i < 2 * kSenders; ++i)
            sender.sendReserved({[&] {
                                     gate.wait();
                                     return true;
                                 },
                                 [&](bool) { ++ended; }});
        const bool allUnderWay = gate.waitForWaitingFor(kSenders, std::chrono::seconds(20));
        gate.open();
        ASSERT_TRUE(allUnderWay) << "round " << round;
        sender.drain();
        EXPECT_EQ(2 * kSenders, ended.load());
    }
}

// The bytes of reserved, queued and running sends are bounded: past the bound
// a send runs on its caller's thread and no place is given, yet one chunk
// larger than the bound still goes when nothing else is held; the bytes come
// back as sends end.
TEST(ChunkSenderTest, HeldBytesAreBoundedAndComeBackAsSendsEnd) {
    Gate gate;
    std::atomic<int> ended{0};
    std::atomic<int> sentHere{0};
    const std::thread::id caller = std::this_thread::get_id();
    ChunkSender sender(1, 8, {}, 8, 100);
    const auto send = [&](std::size_t bytes, bool holds) {
        return ChunkSender::Send{[&, holds] {
                                     sentHere += std::this_thread::get_id() == caller ? 1 : 0;
                                     if (holds)
                                         gate.wait();
                                     return true;
                                 },
                                 [&](bool) { ++ended; }, bytes};
    };
    ASSERT_TRUE(sender.reserve(60));
    EXPECT_FALSE(sender.reserve(50));
    ASSERT_TRUE(sender.reserve(40)); // up to the bound exactly
    sender.sendReserved(send(60, true));
    gate.waitForWaiting(1);      // under way: its bytes still held
    sender.send(send(1, false)); // no room left: sent here
    EXPECT_EQ(1, sentHere.load());
    sender.sendReserved(send(40, false));
    gate.open();
    sender.drain();
    EXPECT_EQ(3, ended.load());

    ASSERT_TRUE(sender.reserve(500)); // alone, larger than the bound
    EXPECT_FALSE(sender.reserve(1));
    sender.sendReserved(send(500, false));
    sender.drain();
    sender.send(send(100, false)); // every byte back: queued
    sender.drain();
    EXPECT_EQ(1, sentHere.load());
    EXPECT_EQ(5, ended.load());
}

// Once stopped, queued sends end unsent and not accepted.
TEST(ChunkSenderTest, QueuedSendsEndUnsentOnceStopped) {
    Gate gate;
    std::atomic<bool> stopped{false};
    std::atomic<int> sent{0};
    std::atomic<int> refused{0};
    ChunkSender sender(1, 8, [&] { return stopped.load(); });
    sender.send({[&] {
                     gate.wait();
                     ++sent;
                     return true;
                 },
                 [](bool) {}});
    gate.waitForWaiting(1);
    for (int i = 0; i < 5; ++i)
        sender.send({[&] {
                         ++sent;
                         return true;
                     },
                     [&](bool accepted) { refused += !accepted; }});
    stopped = true;
    gate.open();
    sender.drain();
    EXPECT_EQ(1, sent.load());
    EXPECT_EQ(5, refused.load());
}

// A file's continuation runs once, after the last of its sends, on the thread
// that ended it; at once when none is under way.
TEST(PendingSendsTest, TheContinuationRunsOnceAfterTheLastSend) {
    PendingSends none;
    int ranAtOnce = 0;
    none.whenAllEnded([&] { ++ranAtOnce; });
    EXPECT_EQ(1, ranAtOnce);

    PendingSends sends;
    std::atomic<int> ran{0};
    std::thread::id ranOn;
    for (int i = 0; i < 3; ++i)
        sends.begin();
    sends.end();
    sends.whenAllEnded([&] {
        ++ran;
        ranOn = std::this_thread::get_id();
    });
    sends.end();
    EXPECT_EQ(0, ran.load());
    std::thread last([&] { sends.end(); });
    const std::thread::id lastID = last.get_id();
    last.join();
    EXPECT_EQ(1, ran.load());
    EXPECT_EQ(lastID, ranOn);
}

} // namespace
} // namespace zarv::test
