#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace zarv {

// Sends chunks on threads of its own while the workers that made them go on
// with their next slices. A send is queued, or, when the queue is full, made
// on the caller's thread: the queue's length is the senders' back-pressure,
// next to the byte budget the queued chunks count against. Once `stopped`
// says so, queued sends end unsent (not accepted).
//
// A chunk whose rows are still to be committed takes a place first
// (`reserve`) and is queued from the commit's callback (`sendReserved`), which
// never sends on its own thread: places are bounded apart from the queue, so
// the chunks waiting for their commit are bounded as well.
//
// A queued send wakes one waiting sender, and only when no wake is on its way
// already: the sender woken wakes the next while more are queued. So a burst
// of sends queued at once (a commit's) costs its caller one wake, not one a
// chunk: the catalog's committer queues them, and it is the job's narrowest
// thread.
//
// The chunks' bytes held here (awaiting their commit, queued or under way)
// are bounded too: a chunk that would pass `maxBytes` while others are held
// is sent by its worker, so that a run of large files keeps no more of them
// in memory than small ones would.
class ChunkSender {
public:
    struct Send {
        // The upload; true when the chunk was accepted.
        std::function<bool()> send;
        // Told once the send has ended, after `send` (and what it holds) is gone.
        std::function<void(bool accepted)> ended;
        // The chunk's bytes in memory while queued or under way.
        std::size_t bytes = 0;
    };

    // At most `reserved` places are taken at once (by default `queued`).
    ChunkSender(std::size_t threads, std::size_t queued, std::function<bool()> stopped, std::size_t reserved = 0,
                std::size_t maxBytes = std::numeric_limits<std::size_t>::max());
    // Waits for every send, then ends the threads.
    ~ChunkSender();
    ChunkSender(const ChunkSender&) = delete;
    ChunkSender& operator=(const ChunkSender&) = delete;

    void send(Send send);
    // A place for a send of `bytes` to come, taken while the queue, the
    // places and the bytes have room; false when the caller is to send
    // through `send` instead.
    bool reserve(std::size_t bytes = 0);
    // Queues the send of a place taken (its `bytes` those reserved), whatever
    // the queue's length; any thread.
    void sendReserved(Send send);
    // Returns once no send is queued or under way.
    void drain();
    // The same, for at most `timeout`: true when none is.
    bool drainFor(std::chrono::milliseconds timeout);

    // The senders of a job with this many workers.
    static std::size_t threadsFor(std::size_t workers);

private:
    void serve();
    // Nothing queued, under way or awaited from a place taken; under lock_.
    bool idle() const;
    // Whether `bytes` more may be held; under lock_.
    bool bytesFit(std::size_t bytes) const;
    void run(Send& send) const;
    // Queues `send` under lock_; whether the caller is to wake a sender once
    // it let go of the lock.
    bool queue(Send send);

    std::function<bool()> stopped_;
    const std::size_t maxQueued_;
    const std::size_t maxReserved_;
    const std::size_t maxBytes_;
    mutable std::mutex lock_;
    std::condition_variable queuedOrEnding_;
    std::condition_variable idle_;
    std::deque<Send> queue_;
    std::size_t underWay_ = 0;
    std::size_t reserved_ = 0;
    std::size_t heldBytes_ = 0;
    std::size_t waiting_ = 0;  // senders waiting for a send
    bool wakeOnItsWay_ = false; // a waiting sender was told, and has not woken yet
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

// The sends of one file's chunks: its outcome waits until every one has ended.
class PendingSends {
public:
    // One more send under way.
    void begin();
    // One send ended; the last one runs the continuation set by whenAllEnded.
    void end();
    // Runs `then` once every send begun so far has ended: at once on this
    // thread when none is under way, else on the thread ending the last one.
    // No send may begin after it.
    void whenAllEnded(std::function<void()> then);

private:
    std::mutex lock_;
    std::size_t underWay_ = 0;
    std::function<void()> then_;
};

} // namespace zarv
