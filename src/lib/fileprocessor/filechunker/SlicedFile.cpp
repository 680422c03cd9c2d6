/*
 * Shares a file's slices among threads through counters kept under one mutex, and lets idle
 * workers find files with slices still to take. A thread takes an index, runs the make callback
 * without the lock and reports back; inside that callback recordInTurn puts the slices' records in
 * index order. The exchange asks a file for its state while holding its own lock, so the lock
 * order to keep is exchange first, then file.
 */
#include "fileprocessor/filechunker/SlicedFile.h"

#include <algorithm>

namespace zarv {

SlicedFile::SlicedFile(std::uint64_t slices, MakeSlice make) : slices_(slices), make_(std::move(make)) {}

bool SlicedFile::take(std::uint64_t& index) {
    std::lock_guard<std::mutex> lock(lock_);
    if (stopped_ || next_ >= slices_)
        return false;
    index = next_++;
    ++inFlight_;
    return true;
}

void SlicedFile::finish(bool made) {
    std::lock_guard<std::mutex> lock(lock_);
    --inFlight_;
    if (!made)
        stopped_ = true;
    changed_.notify_all();
}

bool SlicedFile::makeNext() {
    std::uint64_t index = 0;
    if (!take(index))
        return false;
    bool made = false;
    try {
        made = make_(*this, index);
    } catch (...) {
        // Without this report inFlight_ would stay above zero and makeAll would wait forever;
        // stopping also wakes the slices waiting in recordInTurn.
        finish(false);
        throw;
    }
    finish(made);
    return true;
}

bool SlicedFile::makeAll() {
    bool failure = false;
    try {
        while (makeNext()) {
        }
    } catch (...) {
        failure = true;
    }
    std::unique_lock<std::mutex> lock(lock_);
    // No slice can be taken by now, so zero is final. With 3 slices and one still at a helper,
    // inFlight_ drops from 1 to 0 and recorded_ must then be 3.
    changed_.wait(lock, [this] { return inFlight_ == 0; });
    return !failure && !stopped_ && recorded_ == slices_;
}

bool SlicedFile::recordInTurn(std::uint64_t index, const std::function<bool()>& record) {
    std::unique_lock<std::mutex> lock(lock_);
    // Slice 2 waits until slices 0 and 1 have recorded, so a slice must either record or fail. The
    // lock stays held through `record`, which must not call back into this file.
    changed_.wait(lock, [&] { return stopped_ || recorded_ == index; });
    if (stopped_)
        return false;
    // Held while recording: the next slice's record waits for this one anyway.
    const bool recorded = record();
    if (recorded)
        ++recorded_;
    else
        stopped_ = true;
    changed_.notify_all();
    return recorded;
}

bool SlicedFile::hasUntaken() const {
    std::lock_guard<std::mutex> lock(lock_);
    return !stopped_ && next_ < slices_;
}

void SliceExchange::offer(const std::shared_ptr<SlicedFile>& file) {
    std::lock_guard<std::mutex> lock(lock_);
    offered_.push_back(file);
    changed_.notify_all();
}

void SliceExchange::withdraw(const std::shared_ptr<SlicedFile>& file) {
    std::lock_guard<std::mutex> lock(lock_);
    offered_.remove(file);
}

std::shared_ptr<SlicedFile> SliceExchange::offeredWithUntaken() const {
    const auto found = std::find_if(offered_.begin(), offered_.end(),
                                    [](const std::shared_ptr<SlicedFile>& file) { return file->hasUntaken(); });
    return found == offered_.end() ? nullptr : *found;
}

bool SliceExchange::helpOnce() {
    // Each failed try rules a file out for good, as next_ only grows and stopped_ is never reset.
    for (;;) {
        std::shared_ptr<SlicedFile> file;
        {
            std::lock_guard<std::mutex> lock(lock_);
            file = offeredWithUntaken();
        }
        if (!file)
            return false;
        // Another worker may have taken its last slice meanwhile.
        if (file->makeNext())
            return true;
    }
}

void SliceExchange::helpWhileFilesHeld() {
    for (;;) {
        if (helpOnce())
            continue;
        std::unique_lock<std::mutex> lock(lock_);
        if (holders_ == 0)
            return;
        // Woken by a new offer or a file let go; a slice of an offered file
        // taken meanwhile by others needs no helper.
        changed_.wait(lock, [this] { return holders_ == 0 || offeredWithUntaken() != nullptr; });
    }
}

SliceExchange::Holding::Holding(SliceExchange& exchange) : exchange_(&exchange) {
    std::lock_guard<std::mutex> lock(exchange_->lock_);
    ++exchange_->holders_;
}

SliceExchange::Holding::~Holding() {
    release();
}

// Clearing the pointer lets the destructor follow an early release without lowering holders_
// twice.
void SliceExchange::Holding::release() {
    if (!exchange_)
        return;
    std::lock_guard<std::mutex> lock(exchange_->lock_);
    --exchange_->holders_;
    exchange_->changed_.notify_all();
    exchange_ = nullptr;
}

} // namespace zarv
