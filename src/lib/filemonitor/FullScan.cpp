// The full scan: the walk of every include rule's folder tree, and the
// reads of its next folders ahead of their reconciliation.
#include "filemonitor/BackupPlan.h"
#include "filemonitor/FileSelectionRule.h"
#include "filemonitor/PathText.h"
#include "filemonitor/RunFlag.h"
#include "platform/DirectoryListing.h"
#include "utils/Folders.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace zarv::vrfm {

namespace {

// Null when the folder cannot be read: the walk's thread reads it again.
std::unique_ptr<BackupPlan::FolderRead> readFolder(const std::string& dir) {
    auto read = std::make_unique<BackupPlan::FolderRead>();
    read->listing = std::make_unique<platform::OpenFolder>(dir);
    // The folder's own status is taken before its entries are listed. If opening, status or
    // listing fails, nothing partial is handed on.
    if (read->listing->error() != 0 || read->listing->status(".", read->opened) != 0 ||
        read->listing->list(read->entries) != 0)
        return nullptr;
    // A larger folder comes back with its entries but no statuses, so a reader of statuses must
    // check its size first.
    if (read->entries.size() > BackupPlan::FolderReads::kStatusesReadAheadUpTo)
        return read;
    read->statuses.resize(read->entries.size());
    for (std::size_t i = 0; i < read->entries.size(); ++i)
        read->statuses[i].error = read->listing->status(read->entries[i].name, read->statuses[i].status);
    return read;
}

// The reads one folder's walk asked for its subfolders: a few beyond the
// one it reconciles (the first it reads itself); those not taken are
// dropped as the walk leaves.
class AskedReads {
public:
    AskedReads(BackupPlan::FolderReads* reads, const std::vector<std::string>& folders) : reads_(reads) {
        if (reads_)
            for (const std::string& folder : folders)
                dirs_.push_back(withTrailingSeparator(folder));
        // Index 0 is never asked for. Without reads or subfolders this is 0, so a null reads_ is
        // never followed.
        asked_ = std::min<std::size_t>(1, dirs_.size());
    }
    ~AskedReads() {
        for (std::size_t i = 0; i < asked_; ++i)
            reads_->drop(dirs_[i]);
    }
    AskedReads(const AskedReads&) = delete;
    AskedReads& operator=(const AskedReads&) = delete;

    // Asks for the folders before `end` not asked yet.
    void askBefore(std::size_t end) {
        for (end = std::min(end, dirs_.size()); asked_ < end; ++asked_)
            reads_->ask(dirs_[asked_]);
    }

private:
    BackupPlan::FolderReads* reads_;
    std::vector<std::string> dirs_;
    std::size_t asked_ = 0;
};

} // namespace

void FileSelectionRuleList::fileScan(const FileSelectionRuleList& excludes, BackupPlan& plan,
                                     const VRIdentifier& identity) const {
    std::vector<std::string> trees;
    for (const auto& rule : rules_)
        trees.push_back(rule->folder());
    // Must outlive the loop below: the batch owns the reads that scanDir reaches through
    // readsAhead.
    BackupPlan::ScanBatch batch(plan, identity, std::move(trees));
    for (const auto& rule : rules_) {
        if (!isFileMonitorRunning())
            return;
        logTracef("FileSelectionRule::fileScan full scanning %s", rule->folder().c_str());
        if (plan.processFolder(rule->folder(), identity, false))
            rule->scanDir(rule->folder(), excludes, plan, identity, true);
    }
}

// Walks depth first: each subfolder is reconciled by processFolder and, if that returns true,
// descended into before its next sibling. A subfolder that the rule does not match, or that is
// excluded, is skipped with its whole tree. Poco exceptions are caught per folder, so a failure
// ends this folder's loop while the parent goes on with the next sibling.
void FileSelectionRule::scanDir(const std::string& folder, const FileSelectionRuleList& excludes, BackupPlan& plan,
                                const VRIdentifier& identity, bool recurse) const {
    BackupPlan::FolderReads* const reads = plan.readsAhead(identity);
    std::vector<platform::DirectoryEntry> entries;
    // The folder's reconciliation has just listed it.
    if (!reads || !reads->takeListing(withTrailingSeparator(folder), entries)) {
        if (const int error = platform::listDirectory(folder, entries)) {
            if (error != EACCES)
                logTrace("scanDir: " + std::string(std::strerror(error)) + ": " + folder);
            return;
        }
    }
    try {
        std::vector<std::string> subfolders;
        for (const auto& entry : entries) {
            if (entry.kind != platform::DirectoryEntry::Kind::Directory)
                continue; // links are neither reconciled as folders nor descended into
            std::string path;
            joinPath(path, folder, entry.name);
            if (!matches(path) || excludes.matchesAny(path) || plan.agentDataFolder().contains(path))
                continue;
            subfolders.push_back(std::move(path));
        }
        // Lives inside the try block, so a stop, an exception or the normal end all drop the reads
        // still held for this folder.
        AskedReads asked(reads, subfolders);
        for (std::size_t i = 0; i < subfolders.size(); ++i) {
            if (!isFileMonitorRunning())
                return;
            // The window slides by one folder per step. Were kFoldersReadAhead 4, i = 0 would ask
            // for indexes 1 to 4, and i = 1 only for index 5.
            asked.askBefore(i + 1 + BackupPlan::kFoldersReadAhead);
            if (plan.processFolder(subfolders[i], identity, false) && recurse)
                scanDir(subfolders[i], excludes, plan, identity, recurse);
        }
    } catch (const Poco::Exception& e) {
        logTrace("scanDir loop: " + e.displayText() + ": " + folder);
    }
}

// Null when no batch is set or it serves another identity; scanDir then lists each folder itself.
BackupPlan::FolderReads* BackupPlan::readsAhead(const VRIdentifier& identity) {
    ScanBatch* const batch = scanBatch_.load();
    return batch && batch->serves(identity) ? &batch->reads() : nullptr;
}

BackupPlan::FolderReads& BackupPlan::ScanBatch::reads() {
    // The reader threads start with the first use, not with the batch.
    if (!reads_)
        reads_ = std::make_unique<FolderReads>();
    return *reads_;
}

// One asked read, shared by slots_, waiting_ and the reader working on it. It goes from waiting to
// begun to done, and these flags change only under lock_. Once begun it is no longer in waiting_.
struct BackupPlan::FolderReads::Slot {
    std::string dir;
    std::pair<std::size_t, std::uint64_t> place;
    bool begun = false;
    bool done = false;
    std::unique_ptr<FolderRead> read;
};

BackupPlan::FolderReads::FolderReads() {
    for (std::size_t i = 0; i < kReaders; ++i)
        threads_.emplace_back([this] { serve(); });
}

BackupPlan::FolderReads::~FolderReads() {
    {
        // Set under the lock so that a reader about to sleep cannot miss it. A reader in the
        // middle of a folder finishes it and then sees ending_, so the joins wait for at most the
        // reads under way.
        std::lock_guard<std::mutex> lock(lock_);
        ending_ = true;
        waiting_.clear();
        slots_.clear();
    }
    asked_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

void BackupPlan::FolderReads::ask(const std::string& dir) {
    auto slot = std::make_shared<Slot>();
    slot->dir = dir;
    const auto depth = static_cast<std::size_t>(std::count(dir.begin(), dir.end(), '/'));
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Deeper folders get the smaller first number and so are read first: "/a/b/" (3
        // separators) goes before "/a/" (2). The counter keeps the order of asking within one
        // depth and makes each place unique, so erasing by place removes just this slot.
        slot->place = {std::numeric_limits<std::size_t>::max() - depth, ++askedSoFar_};
        // Each read holds its folder open until it is taken: a deep tree
        // holds no more than these, the rest are read by the walk's thread.
        if (slots_.size() >= kMostHeld || !slots_.emplace(dir, slot).second)
            return;
        waiting_.emplace(slot->place, slot);
    }
    asked_.notify_one();
}

// Waits only for a read already under way. One that no reader has begun is cancelled and null
// returned, since the caller can read the folder at once itself. Null also stands for a folder
// never asked for or a failed read. Either way the slot is gone, so a read can be taken once.
std::unique_ptr<BackupPlan::FolderRead> BackupPlan::FolderReads::take(const std::string& dir) {
    std::unique_lock<std::mutex> lock(lock_);
    const auto found = slots_.find(dir);
    if (found == slots_.end())
        return nullptr;
    const std::shared_ptr<Slot> slot = found->second;
    slots_.erase(found);
    if (!slot->begun) {
        waiting_.erase(slot->place);
        return nullptr;
    }
    done_.wait(lock, [&] { return slot->done; });
    return std::move(slot->read);
}

void BackupPlan::FolderReads::drop(const std::string& dir) {
    // Declared outside the locked block, so that if this is the last owner the folder is closed
    // after the lock is released.
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard<std::mutex> lock(lock_);
        const auto found = slots_.find(dir);
        if (found == slots_.end())
            return;
        slot = found->second;
        slots_.erase(found);
        if (!slot->begun)
            waiting_.erase(slot->place);
    }
    // A read done is let go here, a read under way by its reader.
}

// Keeps one listing, replacing the one before. No lock is taken here or in takeListing, and the
// readers do not touch these fields: both calls belong to the walk's thread.
void BackupPlan::FolderReads::keepListing(const std::string& dir, std::vector<platform::DirectoryEntry> entries) {
    listedDir_ = dir;
    listed_ = std::move(entries);
}

bool BackupPlan::FolderReads::takeListing(const std::string& dir, std::vector<platform::DirectoryEntry>& entries) {
    if (listedDir_.empty() || listedDir_ != dir)
        return false;
    listedDir_.clear();
    entries = std::move(listed_);
    // A moved-from vector has no promised content, so it is emptied explicitly.
    listed_.clear();
    return true;
}

// Each reader holds the lock except while reading a folder and while letting go of its slot.
// Leaving waiting_ and being marked begun happen under one hold, so take and drop see the slot
// either waiting or begun.
void BackupPlan::FolderReads::serve() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        asked_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
        if (ending_)
            return;
        std::shared_ptr<Slot> slot = waiting_.begin()->second;
        waiting_.erase(waiting_.begin());
        slot->begun = true;
        lock.unlock();
        std::unique_ptr<FolderRead> read = readFolder(slot->dir);
        lock.lock();
        slot->read = std::move(read);
        slot->done = true;
        // Callers of take may wait for different slots on this one condition, so all are woken to
        // check their own.
        done_.notify_all();
        // A dropped read's folder is closed after the lock.
        lock.unlock();
        slot.reset();
        lock.lock();
    }
}

} // namespace zarv::vrfm
