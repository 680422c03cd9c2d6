#pragma once

#include "datastore/BackupPlanStore.h"
#include "datastore/FileInfoStore.h"
#include "filemetadata/FileMetadata.h"
#include "filemonitor/AgentDataFolder.h"
#include "filemonitor/FileSelectionRule.h"
#include "filemonitor/FileTypeSelectionRule.h"
#include "filemonitor/UnrecordedFolders.h"
#include "platform/DirectoryListing.h"
#include "utils/Identifiers.h"
#include "utils/WorkerThreads.h"

#include <Poco/Timestamp.h>

#include <Poco/Data/Session.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

namespace zarv::data {
class FileTypeStore;
class PocoTransactionHelper;
}

namespace zarv::vrfm {

// The file monitor's model of one backup plan: what it selects on the local
// disks, and the reconciliation of one folder with the plan's catalog rows.
class BackupPlan {
public:
    explicit BackupPlan(const data::BackupPlan& plan);
    BackupPlan(const BackupPlan&) = delete;
    BackupPlan& operator=(const BackupPlan&) = delete;

    const std::string& backupPlanGUID() const { return backupPlanGUID_; }
    bool fileTypeExcludeMode() const { return fileTypeExcludeMode_; }
    FileSelectionRuleList& includeRules() { return includeRules_; }
    FileSelectionRuleList& excludeRules() { return excludeRules_; }
    const FileSelectionRuleList& includeRules() const { return includeRules_; }
    const FileSelectionRuleList& excludeRules() const { return excludeRules_; }
    FileTypeSelectionRuleList& fileTypeRules() { return fileTypeRules_; }

    // Some include rule and no exclude rule matches the path.
    bool selects(const std::string& path) const;
    bool isFileTypeSelected(const std::string& fileName) const;
    const AgentDataFolder& agentDataFolder() const { return dataFolder_; }

    // Folder reconciliation: brings the plan's rows in line with one folder.
    bool processFolder(const std::string& folder, const VRIdentifier& identity, bool recurse);
    // The same for several folders on one catalog session, a transaction for
    // each group of kFoldersPerTransaction; how many were processed.
    std::size_t processFolders(const std::vector<std::string>& folders, const VRIdentifier& identity, bool recurse);
    static constexpr std::size_t kFoldersPerTransaction = 64;

    // An entry's status as OpenFolder::status answered it.
    struct EntryStatus {
        int error = 0;
        struct stat status {};
    };
    // A folder's listing and its entries' statuses, read ahead of its
    // reconciliation within a walk. Taken only while the folder at its path
    // is still the one read (by device and inode): a path that led elsewhere
    // when it was read, through a link since replaced, is read again.
    struct FolderRead {
        std::unique_ptr<platform::OpenFolder> listing;
        struct stat opened {};
        std::vector<platform::DirectoryEntry> entries;
        // By place in `entries`; none for a folder of more than
        // kStatusesReadAheadUpTo entries, whose statuses the walk's thread
        // reads with its helpers when it comes to it.
        std::vector<EntryStatus> statuses;
    };
    // The next folders of a walk, read on threads of their own while the
    // walk's thread writes the folders before them to the catalog. A folder
    // read ahead is as the walk would have found it a moment earlier: the
    // watches set before the walk report what changes after, as they do for
    // a folder the walk has passed.
    class FolderReads {
    public:
        FolderReads();
        // Ends the threads; what was not taken is dropped.
        ~FolderReads();
        FolderReads(const FolderReads&) = delete;
        FolderReads& operator=(const FolderReads&) = delete;

        // Reads the folder `dir` (its path ending in '/') ahead: the deepest
        // folders asked first, those of one depth in the order asked.
        void ask(const std::string& dir);
        // The read of `dir`, waiting for it while it is under way; null when
        // it was not asked, not begun or failed (the caller reads the folder
        // itself).
        std::unique_ptr<FolderRead> take(const std::string& dir);
        // Forgets the read of `dir` unless it was taken.
        void drop(const std::string& dir);
        // The entries a reconciliation of `dir` listed, kept for the walk's
        // look at its subfolders (the walk's thread only).
        void keepListing(const std::string& dir, std::vector<platform::DirectoryEntry> entries);
        bool takeListing(const std::string& dir, std::vector<platform::DirectoryEntry>& entries);

        static constexpr std::size_t kReaders = 2;
        static constexpr std::size_t kStatusesReadAheadUpTo = 1024;
        // Reads asked and not taken, at most (each may hold its folder open).
        static constexpr std::size_t kMostHeld = 32;

    private:
        struct Slot;
        void serve();

        std::mutex lock_;
        std::condition_variable asked_;
        std::condition_variable done_;
        std::map<std::string, std::shared_ptr<Slot>> slots_;
        // Asked and not begun, by (how far from the deepest, order asked).
        std::map<std::pair<std::size_t, std::uint64_t>, std::shared_ptr<Slot>> waiting_;
        std::uint64_t askedSoFar_ = 0;
        bool ending_ = false;
        std::vector<std::thread> threads_;
        std::string listedDir_;
        std::vector<platform::DirectoryEntry> listed_;
    };
    // The folders a walk reads ahead of the one it reconciles, at each depth.
    static constexpr std::size_t kFoldersReadAhead = 4;
    // The reads ahead of this thread's walk for `identity` (a full scan's
    // batch); null when no such walk runs.
    FolderReads* readsAhead(const VRIdentifier& identity);

    // While one lives, the folders its thread reconciles for its identity (a
    // walk: the full scan, a new tree) go to the catalog in transactions of
    // about kScanBatchTime, not one each: a folder's rows then cost a share
    // of a few page writes instead of one for each row and index they touch.
    // A folder keeps the rows it wrote whatever it answered, as it did in a
    // transaction of its own. Once a commit fails the batch takes no more folders
    // (their rows would name folders whose rows are gone), so the walk stops
    // there, and the trees it walks are noted as unrecorded: the plan's
    // retry walks them again. What is left is committed when it ends.
    class ScanBatch {
    public:
        ScanBatch(BackupPlan& plan, const VRIdentifier& identity, std::vector<std::string> trees);
        ~ScanBatch();
        ScanBatch(const ScanBatch&) = delete;
        ScanBatch& operator=(const ScanBatch&) = delete;

        bool serves(const VRIdentifier& identity) const;
        // Reconciles one folder in the batch (processFolderImpl): false when
        // it said so, its transaction could not begin or the batch takes no more.
        bool run(const std::string& folder, bool recurse);
        bool runsOnThisThread() const { return std::this_thread::get_id() == thread_; }
        // Reads the statuses of an open folder's entries for the batch's walk:
        // `out[i]` is that of `entries[i]`.
        void readStatuses(const platform::OpenFolder& folder, const std::vector<platform::DirectoryEntry>& entries,
                          std::vector<EntryStatus>& out);
        // Started by the walk's first read ahead.
        FolderReads& reads();
        FolderReads* readsIfAny() { return reads_.get(); }

    private:
        void commit();
        void fail();

        BackupPlan& plan_;
        ScanBatch* outer_;
        VRIdentifier identity_;
        std::vector<std::string> trees_;
        std::thread::id thread_ = std::this_thread::get_id();
        std::optional<Poco::Data::Session> catalog_;
        std::unique_ptr<data::PocoTransactionHelper> transaction_;
        std::chrono::steady_clock::time_point began_;
        // The batch's new rows get ascending ids: each commit then writes a
        // few pages of the file's indexes instead of one for each new row.
        AscendingUuidBlock newIds_{kScanBatchIds};
        bool failed_ = false;
        bool markedInTransaction_ = false; // the catalog's change mark set by the open transaction
        // Started by the first folder of enough entries to share.
        std::unique_ptr<WorkerThreads> statusHelpers_;
        std::unique_ptr<FolderReads> reads_;
    };
    // Threads that read a walk's statuses beside its own, for folders of at
    // least kSharedStatusesFrom entries (fewer do not repay the hand-off).
    static constexpr std::size_t kStatusHelpers = 3;
    static constexpr std::size_t kSharedStatusesFrom = 64;
    static constexpr std::chrono::milliseconds kScanBatchTime{250};
    // About as many new rows as a quarter second of a first scan finds; a
    // batch whose ids are used up is committed after its folder.
    static constexpr std::size_t kScanBatchIds = 8192;
    // The batch's page cache, past the shared pool's 4 MiB: in a catalog of
    // a million files the index pages a batch goes through outgrew the pool,
    // so each insert read its pages back from the file (deciphering them)
    // and the scan took two to three times as long. Pages past the pool come
    // from the heap, only as a large catalog needs them, and go at the
    // batch's end.
    static constexpr int kScanBatchCacheKiB = 16 * 1024;
    bool processFolderImpl(const std::string& folder, data::FileInfoStore& store, data::FileTypeStore& typeStore,
                           bool recurse);
    // Describes a new entry and writes its row (or adds it to `pending`);
    // a new folder's walk follows when recursing. False when the entry got
    // no row: a folder whose row could not be written is not walked, it is
    // left to the retry of the unrecorded folders.
    bool onNewFileOrFolder(const std::string& path, data::FileInfoStore& store, data::FileTypeStore& typeStore,
                           bool recurse, std::vector<data::FileInfo>* pending);
    // Where an entry is examined: by its name in its open folder (a whole
    // path in OpenFolder::byPath()).
    struct EntryAt {
        const platform::OpenFolder& folder;
        const std::string& name;
        // The entry's status read beforehand, if it was.
        const EntryStatus* known = nullptr;
        // The entry's own status: 0 or the errno value.
        int status(struct stat& out) const;
    };
    // A file row whose path is now a link, or a link row whose path is now a
    // file: the row takes on the entry, keeping its versions.
    void onKindTakenOver(data::FileInfo& row, const std::string& path, EntryAt at, data::FileInfoStore& store,
                         data::FileTypeStore& typeStore);
    // The row takes the entry's times and mode (st_mode's low 16 bits); a
    // file row also the size of its content when it is readable (0 otherwise).
    void onChangedFileOrFolder(data::FileInfo& row, const Poco::Timestamp& modified,
                               const Poco::Timestamp& statusChange, std::uint16_t mode, std::int64_t readableSize,
                               data::FileInfoStore& store);
    void onDeletedFileOrFolder(data::FileInfo& row, data::FileInfoStore& store);
    void onDeletedChildren(const data::FileInfo& folder, data::FileInfoStore& store);
    static bool isAgentDatabaseFile(const platform::DirectoryEntry& entry);
    int fileTypeIDForExtension(const std::string& extension, data::FileTypeStore& typeStore);

    // What failed catalog writes left to reconcile again.
    UnrecordedFolders& unrecorded() { return unrecorded_; }

private:
    // A write for the folder's entries failed: the folder (within a walk,
    // its tree) is noted for another try; its first failure is logged.
    void noteUnrecorded(const std::string& folder, const std::string& failure);
    void forgetFolderCaches();
    // Types found by extension hold while the write transaction that found
    // them is open: no other connection changes the file types meanwhile.
    void forgetFileTypes();
    // The folder to reconcile for a folder path: the path itself, or the
    // folder holding its first component below the including rule's path
    // that is no longer a folder (a link, a file, gone).
    std::string folderBelowRuleAsFound(const std::string& folder) const;
    bool findRow(const std::string& path, data::FileInfoStore& store, data::FileInfo& row);
    // Fills the row's columns that describe the entry (links not followed) as
    // a new row has them; a folder's path gets its trailing '/'. False when
    // the entry has no row (unreadable, not selected by type, no file,
    // folder or link).
    bool describeEntry(std::string& path, EntryAt at, data::FileInfo& row, data::FileTypeStore& typeStore);
    // onNewFileOrFolder for an entry examined where `at` says.
    bool addEntry(const std::string& path, EntryAt at, data::FileInfoStore& store, data::FileTypeStore& typeStore,
                  bool recurse, std::vector<data::FileInfo>* pending);
    std::string parentFileInfoGUID(const std::string& path, data::FileInfoStore& store,
                                   data::FileTypeStore& typeStore);
    void reconcilePresent(data::FileInfo& row, const std::string& path, platform::DirectoryEntry::Kind kind,
                          EntryAt at, data::FileInfoStore& store);

    std::string backupPlanGUID_;
    FileSelectionRuleList includeRules_;
    FileSelectionRuleList excludeRules_;
    bool fileTypeExcludeMode_;
    FileTypeSelectionRuleList fileTypeRules_;
    // Extension to type ID, within one write transaction.
    std::map<std::string, int> extensionTypeCache_;
    // Folder rows met during one processFolder call (path to GUID): the
    // parent of every new entry of a folder is that folder.
    std::map<std::string, std::string> folderGUIDCache_;
    AgentDataFolder dataFolder_;
    std::atomic<ScanBatch*> scanBatch_{nullptr};
    UnrecordedFolders unrecorded_;
};

} // namespace zarv::vrfm
