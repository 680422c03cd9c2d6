#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace zarv {

// The slices of one file, made by its owner and by whoever helps: slices are
// taken in index order, each once; their rows are recorded in index order
// (a slice waits for its turn only to record, after its own work).
class SlicedFile {
public:
    // Makes slice `index` of the file; false stops the file: no slice is taken after it.
    using MakeSlice = std::function<bool(SlicedFile& file, std::uint64_t index)>;

    SlicedFile(std::uint64_t slices, MakeSlice make);

    // Takes the next slice and makes it; false when none was left to take.
    bool makeNext();
    // The owner: makes slices until none is left, then waits for the ones
    // others took. True when every slice was made.
    bool makeAll();
    // Runs `record` once every earlier slice has recorded; false, without
    // running it, when the file stopped first. A false `record` stops it.
    bool recordInTurn(std::uint64_t index, const std::function<bool()>& record);
    bool hasUntaken() const;

private:
    bool take(std::uint64_t& index);
    void finish(bool made);

    mutable std::mutex lock_;
    std::condition_variable changed_;
    const std::uint64_t slices_;
    std::uint64_t next_ = 0;
    std::uint64_t recorded_ = 0;
    std::uint64_t inFlight_ = 0;
    bool stopped_ = false;
    MakeSlice make_;
};

// The large files a backup job's workers are making, offered slice by slice
// to workers that have no file of their own to make.
class SliceExchange {
public:
    void offer(const std::shared_ptr<SlicedFile>& file);
    void withdraw(const std::shared_ptr<SlicedFile>& file);
    // Makes one slice of an offered file; false when none was left.
    bool helpOnce();
    // For a worker out of files: makes offered slices as long as some other
    // worker holds a file (one that may still offer its slices).
    void helpWhileFilesHeld();

    // Marks a worker as holding a file for its life.
    class Holding {
    public:
        explicit Holding(SliceExchange& exchange);
        ~Holding();
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;
        void release();

    private:
        SliceExchange* exchange_;
    };

private:
    std::shared_ptr<SlicedFile> offeredWithUntaken() const;

    std::mutex lock_;
    std::condition_variable changed_;
    std::list<std::shared_ptr<SlicedFile>> offered_;
    std::size_t holders_ = 0;
};

} // namespace zarv
