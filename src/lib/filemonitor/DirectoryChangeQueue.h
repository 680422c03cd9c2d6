#pragma once

#include "platform/Inotify.h"

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace zarv::vrfm {

// One change on disk: 1 created, 2 deleted, 3 modified (contents or
// attributes), 4 old name and 5 new name of a renamed entry; the full path.
// 6: a rule's folder (made again) whose tree is to be reconciled in full.
struct DirectoryChange {
    static constexpr int kTreeToReconcile = 6;

    int action = 0;
    std::string path;
    bool isFolder = false; // the entry is a folder, as the kernel reported it

    // The folder the change asks to reconcile: a modified folder or a tree
    // itself, the folder holding the entry otherwise ("/" for the root's
    // entries); empty for an action that asks nothing.
    std::string folderToLookAt() const;
};

// Bounded first-in first-out queue of changes. Its event counts the queued
// changes (plus one while the overflow flag is set), so that a taker can wait
// for it next to other descriptors.
class DirectoryChangeQueue {
public:
    explicit DirectoryChangeQueue(std::size_t capacity);

    // Drops the change (setting the overflow flag) when the queue is full, and
    // a change that asks for a folder (or tree) another waiting change asks
    // for already: a burst in one folder waits as one change.
    void push(const DirectoryChange& change);
    // The oldest change; false (all counts taken) when the queue is empty.
    bool pop(DirectoryChange& change);
    // Empties the queue and clears the overflow flag.
    void clear();
    // Sets the overflow flag (the kernel's own queue overflowed, or this one).
    void markOverflow();
    bool overflow() const;
    std::size_t size() const;
    int availableDescriptor() const { return available_.descriptor(); }

private:
    void markOverflowLocked();

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<DirectoryChange> changes_;
    // What each waiting change asks for: (whole tree, folder or path).
    static std::pair<bool, std::string> keyOf(const DirectoryChange& change);

    std::set<std::pair<bool, std::string>> waiting_;
    bool overflow_ = false;
    platform::CountingEvent available_;
};

} // namespace zarv::vrfm
