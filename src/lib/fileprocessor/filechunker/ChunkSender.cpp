#include "fileprocessor/filechunker/ChunkSender.h"

#include "fileprocessor/filechunker/ThreadPriority.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>

#include <algorithm>

namespace zarv {

ChunkSender::ChunkSender(std::size_t threads, std::size_t queued, std::function<bool()> stopped,
                         std::size_t reserved, std::size_t maxBytes)
    : stopped_(std::move(stopped)), maxQueued_(std::max<std::size_t>(queued, 1)),
      maxReserved_(reserved == 0 ? maxQueued_ : reserved), maxBytes_(maxBytes) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
        threads_.emplace_back([this] {
            lowerThisThreadsPriority();
            serve();
        });
}

ChunkSender::~ChunkSender() {
    drain();
    {
        std::lock_guard<std::mutex> lock(lock_);
        ending_ = true;
    }
    queuedOrEnding_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

std::size_t ChunkSender::threadsFor(std::size_t workers) {
    // Most of a send is the wait for the service's reply: with fewer, the
    // workers of a tree of small files find the queue full and send their own.
    return 6 * std::max<std::size_t>(workers, 1);
}

void ChunkSender::send(Send send) {
    {
        std::unique_lock<std::mutex> lock(lock_);
        if (queue_.size() < maxQueued_ && bytesFit(send.bytes)) {
            heldBytes_ += send.bytes;
            const bool wake = queue(std::move(send));
            lock.unlock(); // the woken sender need not wait for this lock
            if (wake)
                queuedOrEnding_.notify_one();
            return;
        }
    }
    run(send);
}

bool ChunkSender::queue(Send send) {
    queue_.push_back(std::move(send));
    if (waiting_ == 0 || wakeOnItsWay_)
        return false;
    wakeOnItsWay_ = true;
    return true;
}

bool ChunkSender::reserve(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    if (queue_.size() >= maxQueued_ || reserved_ >= maxReserved_ || !bytesFit(bytes))
        return false;
    ++reserved_;
    heldBytes_ += bytes;
    return true;
}

bool ChunkSender::bytesFit(std::size_t bytes) const {
    // One chunk larger than the bound still goes when nothing else is held.
    return heldBytes_ == 0 || (bytes <= maxBytes_ && heldBytes_ <= maxBytes_ - bytes);
}

void ChunkSender::sendReserved(Send send) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        --reserved_;
        wake = queue(std::move(send));
    }
    if (wake)
        queuedOrEnding_.notify_one();
}

void ChunkSender::run(Send& send) const {
    bool accepted = false;
    try {
        accepted = !(stopped_ && stopped_()) && send.send();
    } catch (const Poco::Exception& exception) {
        logException(exception);
    } catch (const std::exception& exception) {
        logTrace(std::string("a chunk's send failed: ") + exception.what());
    }
    // The chunk's memory goes back to the budget before the file hears of it.
    send.send = nullptr;
    try {
        send.ended(accepted);
    } catch (const Poco::Exception& exception) {
        logException(exception);
    } catch (const std::exception& exception) {
        logTrace(std::string("the end of a chunk's send failed: ") + exception.what());
    }
}

void ChunkSender::serve() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        while (!ending_ && queue_.empty()) {
            ++waiting_;
            queuedOrEnding_.wait(lock);
            --waiting_;
            // Woken, or not: either way the next send queued wakes a sender.
            wakeOnItsWay_ = false;
        }
        if (queue_.empty())
            return;
        Send send = std::move(queue_.front());
        queue_.pop_front();
        ++underWay_;
        const std::size_t bytes = send.bytes;
        // More queued than senders on their way to it: the next waiting one
        // is woken from here, not by whoever queued them.
        const bool wakeNext = !queue_.empty() && waiting_ > 0 && !wakeOnItsWay_;
        if (wakeNext)
            wakeOnItsWay_ = true;
        lock.unlock();
        if (wakeNext)
            queuedOrEnding_.notify_one();
        run(send);
        send = Send();
        lock.lock();
        --underWay_;
        heldBytes_ -= bytes;
        if (idle())
            idle_.notify_all();
    }
}

bool ChunkSender::idle() const {
    return queue_.empty() && underWay_ == 0 && reserved_ == 0;
}

void ChunkSender::drain() {
    std::unique_lock<std::mutex> lock(lock_);
    idle_.wait(lock, [this] { return idle(); });
}

bool ChunkSender::drainFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(lock_);
    return idle_.wait_for(lock, timeout, [this] { return idle(); });
}

void PendingSends::begin() {
    std::lock_guard<std::mutex> lock(lock_);
    ++underWay_;
}

void PendingSends::end() {
    std::function<void()> then;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (--underWay_ == 0)
            then.swap(then_);
    }
    // May end the owner of this object: nothing of it is touched after.
    if (then)
        then();
}

void PendingSends::whenAllEnded(std::function<void()> then) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (underWay_ > 0) {
            then_ = std::move(then);
            return;
        }
    }
    then();
}

} // namespace zarv
