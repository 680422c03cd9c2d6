// Folder reconciliation: the members of BackupPlan that bring the plan's
// catalog rows in line with one folder on disk.
#include "filemonitor/BackupPlan.h"

#include "datastore/BackupDatabaseState.h"
#include "datastore/FileTypeStore.h"
#include "datastore/VRSessionPool.h"
#include "filemonitor/CatalogSession.h"
#include "filemonitor/MonitorContext.h"
#include "filemonitor/PathText.h"
#include "filemonitor/RunFlag.h"
#include "platform/FileMetadataCalls.h"
#include "sqliteutils/PocoTransactionHelper.h"
#include "sqliteutils/SqlitePageCache.h"
#include "utils/Folders.h"
#include "utils/Logging.h"

#include <Poco/Data/DataException.h>
#include <Poco/DateTime.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <latch>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace zarv::vrfm {

namespace {

std::int64_t wholeSeconds(const Poco::Timestamp& time) { return time.epochMicroseconds() / 1000000; }
std::int64_t wholeSeconds(const Poco::DateTime& date) { return wholeSeconds(date.timestamp()); }

// The folder holding the entry, ending in '/'; the root is its own parent.
std::string parentFolderOf(std::string path) {
    trimTrailingSeparators(path);
    removeFileName(path);
    ensureTrailingBackslash(path);
    return path;
}

bool tooLong(const std::string& path) {
    if (path.size() < PATH_MAX)
        return false;
    logTrace("BackupPlan: path longer than PATH_MAX skipped: " + path);
    return true;
}

// The entry's own status, links not followed; empty when it cannot be read.
std::optional<struct stat> entryStatus(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return std::nullopt;
    return status;
}

Poco::Timestamp modifiedTime(const struct stat& entry) {
    return Poco::Timestamp(platform::files::modifiedMicroseconds(entry));
}

std::uint16_t modeBits(const struct stat& entry) { return static_cast<std::uint16_t>(entry.st_mode & 0xFFFF); }

// A readable file of another size than its row's has changed whatever its
// times say: a copy or an unpacked archive keeps the old time on new content.
bool sizeDiffers(const data::FileInfo& row, const struct stat& entry, BackupPlan::EntryAt at) {
    return row.type == data::FileInfo::File && S_ISREG(entry.st_mode) && entry.st_size != row.latestFileSize &&
           at.folder.mayRead(at.name, entry);
}

enum class KindMatch { None, Same, SharedPath };

// Whether a catalog row stands for a listed entry of its name.
KindMatch kindMatch(const data::FileInfo& row, platform::DirectoryEntry::Kind kind) {
    using Kind = platform::DirectoryEntry::Kind;
    const auto sameOr = [&](data::FileInfo::Types same, data::FileInfo::Types sharing) {
        if (row.type == same)
            return KindMatch::Same;
        return row.type == sharing ? KindMatch::SharedPath : KindMatch::None;
    };
    switch (kind) {
    case Kind::Directory:
        return row.type == data::FileInfo::Folder ? KindMatch::Same : KindMatch::None;
    case Kind::RegularFile:
        return sameOr(data::FileInfo::File, data::FileInfo::SymbolicLink);
    case Kind::Link:
        return sameOr(data::FileInfo::SymbolicLink, data::FileInfo::File);
    case Kind::Unknown:
        return KindMatch::Same; // cannot be examined now: left as it is
    default:
        return KindMatch::None; // FIFOs, sockets and devices have no row
    }
}

} // namespace

std::string BackupPlan::folderBelowRuleAsFound(const std::string& folder) const {
    const std::string dir = withTrailingSeparator(folder);
    std::string ruleFolder;
    for (const auto& rule : includeRules_.rules())
        if (rule->folder().size() > ruleFolder.size() && dir.compare(0, rule->folder().size(), rule->folder()) == 0)
            ruleFolder = rule->folder();
    if (ruleFolder.empty())
        return folder;
    for (std::size_t end = dir.find('/', ruleFolder.size()); end != std::string::npos; end = dir.find('/', end + 1)) {
        const std::string component = dir.substr(0, end);
        const auto status = entryStatus(component);
        if (!status || !S_ISDIR(status->st_mode))
            return parentFolderOf(component);
    }
    return folder;
}

bool BackupPlan::processFolder(const std::string& folder, const VRIdentifier& identity, bool recurse) {
    return processFolders({folder}, identity, recurse) == 1;
}

std::size_t BackupPlan::processFolders(const std::vector<std::string>& folders, const VRIdentifier& identity,
                                       bool recurse) {
    // A folder below a rule's path that is now a link, a file or gone is
    // reconciled through the folder that holds it: nothing is walked through
    // a link. The folder itself was not reconciled, so no walk goes into it.
    struct Target {
        std::string folder;
        bool throughParent;
    };
    std::vector<Target> targets;
    for (const std::string& folder : folders) {
        const std::string longFolder = getLongPathName(folder);
        const std::string asFound = folderBelowRuleAsFound(longFolder);
        if (dataFolder_.contains(asFound)) {
            logTrace("BackupPlan::processFolder - the agent's data folder is never backed up: " + asFound);
            continue;
        }
        targets.push_back({asFound, asFound != longFolder});
    }
    if (targets.empty())
        return 0;
    if (ScanBatch* batch = scanBatch_.load(); batch && batch->serves(identity)) {
        std::size_t processed = 0;
        for (const Target& target : targets)
            if (batch->run(target.folder, recurse) && !target.throughParent)
                ++processed;
        return processed;
    }
    std::optional<Poco::Data::Session> catalog = openCatalog(identity);
    if (!catalog) {
        for (const Target& target : targets)
            noteUnrecorded(target.folder, "the catalog cannot be opened");
        return 0;
    }
    Poco::Data::Session& session = *catalog;
    data::FileInfoStore store(&session);
    data::FileTypeStore typeStore(&session);
    std::size_t processed = 0;
    // A group of folders' changes (or a new tree's, when recursing) go to
    // the catalog together: a burst costs one commit per group.
    for (std::size_t first = 0; first < targets.size(); first += kFoldersPerTransaction) {
        const std::size_t end = std::min(targets.size(), first + kFoldersPerTransaction);
        try {
            data::PocoTransactionHelper transaction(session);
            // The catalog's change mark is read once for the group, not once a row.
            data::DirtyMarkBatch dirtyMark;
            forgetFileTypes();
            std::size_t done = 0;
            for (std::size_t i = first; i < end; ++i) {
                forgetFolderCaches();
                if (processFolderImpl(targets[i].folder, store, typeStore, recurse) && !targets[i].throughParent)
                    ++done;
            }
            dirtyMark.markIfAsked(session);
            transaction.commit();
            processed += done;
        } catch (const Poco::Exception& e) {
            // The group's rows are rolled back: each of its folders is tried again.
            logTrace("BackupPlan::processFolder - catch: " + e.displayText() + ": " + targets[first].folder);
            for (std::size_t i = first; i < end; ++i)
                noteUnrecorded(targets[i].folder, "the group of folders was rolled back");
        }
    }
    forgetFolderCaches();
    forgetFileTypes();
    return processed;
}

namespace {

void setCacheKiB(Poco::Data::Session& session, int kib) {
    try {
        data::setPageCacheKiB(session, kib);
    } catch (const Poco::Exception& e) {
        logTrace("BackupPlan::ScanBatch - cache size not set: " + e.displayText());
    }
}

} // namespace

BackupPlan::ScanBatch::ScanBatch(BackupPlan& plan, const VRIdentifier& identity, std::vector<std::string> trees)
    : plan_(plan), outer_(plan.scanBatch_.exchange(this)), identity_(identity), trees_(std::move(trees)) {}

BackupPlan::ScanBatch::~ScanBatch() {
    commit();
    if (catalog_) {
        // The connection goes back to the pool, without the walk's pages.
        setCacheKiB(*catalog_, data::kPooledConnectionCacheKiB);
        data::releaseCachedPages(*catalog_);
    }
    plan_.scanBatch_.store(outer_);
}

bool BackupPlan::ScanBatch::serves(const VRIdentifier& identity) const {
    return std::this_thread::get_id() == thread_ && identity == identity_;
}

bool BackupPlan::ScanBatch::run(const std::string& folder, bool recurse) {
    if (failed_)
        return false;
    if (!catalog_) {
        catalog_ = openCatalog(identity_);
        if (!catalog_) {
            fail();
            return false;
        }
        // A batch changes pages all over the file's indexes (random keys):
        // they stay cached until its commit instead of spilling to the log.
        setCacheKiB(*catalog_, kScanBatchCacheKiB);
    }
    try {
        if (!transaction_) {
            transaction_ = std::make_unique<data::PocoTransactionHelper>(*catalog_);
            markedInTransaction_ = false;
            plan_.forgetFileTypes();
            began_ = std::chrono::steady_clock::now();
        }
    } catch (const Poco::Exception& e) {
        logTrace("BackupPlan::processFolder - catch: " + e.displayText() + ": " + folder);
        plan_.unrecorded_.noteTree(folder);
        return false;
    }
    // processFolderImpl catches what a folder throws and keeps the rows it
    // wrote, as the folder's own transaction did before batches.
    data::FileInfoStore store(&*catalog_);
    store.takeNewGUIDsFrom(&newIds_);
    data::FileTypeStore typeStore(&*catalog_);
    plan_.forgetFolderCaches();
    bool done = false;
    {
        // The catalog's change mark is read once for the batch's transaction,
        // not once a row: no other writer changes it before the commit.
        data::DirtyMarkBatch dirtyMark;
        done = plan_.processFolderImpl(folder, store, typeStore, recurse);
        try {
            if (!markedInTransaction_)
                markedInTransaction_ = dirtyMark.markIfAsked(*catalog_);
        } catch (const Poco::Exception& e) {
            // Rows the mark does not cover are not kept.
            logTrace("BackupPlan::processFolder - the catalog's change mark failed, the walk stops: " + e.displayText());
            fail();
            transaction_.reset();
        }
    }
    plan_.forgetFolderCaches();
    if (std::chrono::steady_clock::now() - began_ >= kScanBatchTime || newIds_.usedUp())
        commit();
    return done && !failed_;
}

void BackupPlan::ScanBatch::readStatuses(const platform::OpenFolder& folder,
                                         const std::vector<platform::DirectoryEntry>& entries,
                                         std::vector<EntryStatus>& out) {
    constexpr std::size_t kTakenAtOnce = 16;
    out.assign(entries.size(), EntryStatus{});
    std::atomic<std::size_t> next{0};
    const auto take = [&] {
        for (;;) {
            const std::size_t first = next.fetch_add(kTakenAtOnce, std::memory_order_relaxed);
            if (first >= entries.size())
                return;
            for (std::size_t i = first; i < std::min(entries.size(), first + kTakenAtOnce); ++i)
                out[i].error = folder.status(entries[i].name, out[i].status);
        }
    };
    if (entries.size() < kSharedStatusesFrom) {
        take();
        return;
    }
    if (!statusHelpers_)
        statusHelpers_ = std::make_unique<WorkerThreads>(kStatusHelpers);
    std::latch helped(static_cast<std::ptrdiff_t>(statusHelpers_->size()));
    for (std::size_t i = 0; i < statusHelpers_->size(); ++i)
        statusHelpers_->post([&] {
            take();
            helped.count_down();
        });
    take();
    helped.wait();
}

void BackupPlan::ScanBatch::commit() {
    if (!transaction_)
        return;
    try {
        transaction_->commit();
    } catch (const Poco::Exception& e) {
        logTrace("BackupPlan::processFolder - commit of a scan batch failed, the walk stops: " + e.displayText());
        fail();
    }
    transaction_.reset(); // rolls back what a failed commit left
    plan_.forgetFileTypes();
    newIds_.restart();
}

void BackupPlan::ScanBatch::fail() {
    if (failed_)
        return;
    failed_ = true;
    // What the batch had written is gone and the rest of the walk is not
    // made: its trees are walked again once the catalog takes writes.
    for (const std::string& tree : trees_)
        plan_.unrecorded_.noteTree(withTrailingSeparator(tree));
}

void BackupPlan::noteUnrecorded(const std::string& folder, const std::string& failure) {
    const std::string dir = withTrailingSeparator(folder);
    ScanBatch* batch = scanBatch_.load();
    const bool first = batch && batch->runsOnThisThread() ? unrecorded_.noteTree(dir) : unrecorded_.noteFolder(dir);
    if (first)
        logTrace("BackupPlan: " + failure + "; the folder is reconciled again once the catalog takes writes: " + dir);
}

void BackupPlan::forgetFolderCaches() {
    folderGUIDCache_.clear();
}

void BackupPlan::forgetFileTypes() {
    extensionTypeCache_.clear();
}

bool BackupPlan::findRow(const std::string& path, data::FileInfoStore& store, data::FileInfo& row) {
    if (!store.getFileInfo(path, backupPlanGUID_, row))
        return false;
    if (row.type == data::FileInfo::Folder)
        folderGUIDCache_[path] = row.fileInfoGUID;
    return true;
}

bool BackupPlan::processFolderImpl(const std::string& folder, data::FileInfoStore& store,
                                   data::FileTypeStore& typeStore, bool recurse) {
    const std::string dir = withTrailingSeparator(folder);
    try {
        if (tooLong(dir))
            return false;
        // The batch of this thread's walk, if this folder is one of its.
        ScanBatch* walkBatch = recurse ? nullptr : scanBatch_.load();
        if (walkBatch && !walkBatch->runsOnThisThread())
            walkBatch = nullptr;
        FolderReads* const reads = walkBatch ? walkBatch->readsIfAny() : nullptr;
        std::unique_ptr<FolderRead> ahead = reads ? reads->take(dir) : nullptr;
        // One status of the folder (its path ends in '/': a link to it is
        // followed) answers whether it exists and when it changed.
        struct stat folderStatus {};
        if (::stat(dir.c_str(), &folderStatus) != 0) {
            logTracef("BackupPlan::processFolderImpl, can't find file %s", dir.c_str());
            return false;
        }
        if (ahead && (ahead->opened.st_dev != folderStatus.st_dev || ahead->opened.st_ino != folderStatus.st_ino))
            ahead.reset();
        data::FileInfo row;
        if (findRow(dir, store, row)) {
            const Poco::Timestamp modified = modifiedTime(folderStatus);
            const Poco::Timestamp statusChange = getFileStatusChangeTime(dir);
            if (wholeSeconds(modified) != wholeSeconds(row.lastModifiedDate) ||
                wholeSeconds(statusChange) != wholeSeconds(row.lastStatusChangeDate))
                onChangedFileOrFolder(row, modified, statusChange, modeBits(folderStatus), 0, store);
        } else {
            // The folder's row first, then its walk goes on here: a folder
            // whose own row failed is not walked (its walk would meet it
            // again without a row), it is left to the unrecorded folders' retry.
            if (!onNewFileOrFolder(dir, store, typeStore, false, nullptr))
                return false;
            if (!findRow(dir, store, row)) {
                logTrace("BackupPlan::processFolderImpl - fileInfoStore.getFileInfo failed");
                return false;
            }
        }

        data::FileInfoStore::FileInfoList children;
        if (!store.getChildFiles(row.fileInfoGUID, children)) {
            logTrace("BackupPlan::processFolderImpl - fileInfoStore.getChildFiles failed");
            return false;
        }

        // The folder stays open while its entries are examined by name. A
        // walk into a new tree lets it go first (one open folder for each
        // level it descends would be too many): its entries are examined
        // by their paths.
        std::vector<platform::DirectoryEntry> entries;
        const std::unique_ptr<platform::OpenFolder> opened =
            ahead ? std::move(ahead->listing) : std::make_unique<platform::OpenFolder>(dir);
        platform::OpenFolder& listing = *opened;
        if (ahead)
            entries = std::move(ahead->entries);
        else if (const int error = listing.list(entries))
            throw Poco::IOException(std::strerror(error));
        if (recurse)
            listing.close();
        const platform::OpenFolder byPath = platform::OpenFolder::byPath();
        const auto at = [&](const std::string& path, const std::string& name,
                            const EntryStatus* known = nullptr) {
            return recurse ? EntryAt{byPath, path} : EntryAt{listing, name, known};
        };
        std::vector<const platform::DirectoryEntry*> listed; // listing order
        std::map<std::string, std::size_t> unmatched;         // name -> index in listed
        for (const auto& entry : entries) {
            if (isAgentDatabaseFile(entry) || dataFolder_.contains(dir + entry.name))
                continue;
            unmatched.emplace(entry.name, listed.size());
            listed.push_back(&entry);
        }
        // A walk's batch reads the statuses of the open folder's entries
        // together (by their place in `entries`).
        std::vector<EntryStatus> statuses;
        if (ahead && !ahead->statuses.empty())
            statuses = std::move(ahead->statuses);
        else if (walkBatch)
            walkBatch->readStatuses(listing, entries, statuses);
        const auto knownStatus = [&](const platform::DirectoryEntry* entry) -> const EntryStatus* {
            return statuses.empty() ? nullptr : &statuses[static_cast<std::size_t>(entry - entries.data())];
        };
        // A row matches the entry of its name and kind. A row of another kind
        // is gone and the entry new, except where a file and a link share the
        // path: that row is taken over.
        std::vector<std::pair<data::FileInfo*, const platform::DirectoryEntry*>> present;
        std::vector<data::FileInfo*> gone;
        std::vector<data::FileInfo*> takenOver;
        std::vector<bool> matched(listed.size(), false);
        for (auto& child : children) {
            auto found = unmatched.find(child.name);
            const KindMatch match =
                found == unmatched.end() ? KindMatch::None : kindMatch(child, listed[found->second]->kind);
            if (match == KindMatch::None) {
                gone.push_back(&child);
                continue;
            }
            matched[found->second] = true;
            if (match == KindMatch::Same)
                present.emplace_back(&child, listed[found->second]);
            else
                takenOver.push_back(&child);
            unmatched.erase(found);
        }

        if (!isFileMonitorRunning()) {
            logTrace("BackupPlan::processFolderImpl noticed abort flag, bailing");
            return false;
        }

        std::vector<data::FileInfo> pending;
        if (!recurse)
            pending.reserve(listed.size());
        for (std::size_t i = 0; i < listed.size(); ++i) {
            if (matched[i])
                continue;
            std::string path;
            joinPath(path, dir, listed[i]->name);
            if (selects(path))
                addEntry(path, at(path, listed[i]->name, knownStatus(listed[i])), store, typeStore, recurse,
                         recurse ? nullptr : &pending);
        }
        if (!store.createFileInfo(pending))
            noteUnrecorded(dir, "createFileInfo failed for " + std::to_string(pending.size()) + " new entries");

        for (data::FileInfo* child : gone)
            onDeletedFileOrFolder(*child, store);

        for (data::FileInfo* child : takenOver) {
            std::string path;
            joinPath(path, dir, child->name);
            onKindTakenOver(*child, path, at(path, child->name), store, typeStore);
        }

        for (auto& [child, entry] : present) {
            std::string path;
            joinPath(path, dir, child->name);
            reconcilePresent(*child, path, entry->kind, at(path, child->name, knownStatus(entry)), store);
        }
        if (reads)
            reads->keepListing(dir, std::move(entries));
        return true;
    } catch (const std::exception& e) {
        const Poco::Exception* poco = dynamic_cast<const Poco::Exception*>(&e);
        logTrace("BackupPlan::processFolderImpl - catch: " + (poco ? poco->displayText() : std::string(e.what())) +
                 ": " + dir);
        if (dynamic_cast<const Poco::Data::DataException*>(&e))
            noteUnrecorded(dir, "the catalog failed");
        return false;
    }
}

void BackupPlan::reconcilePresent(data::FileInfo& row, const std::string& path, platform::DirectoryEntry::Kind kind,
                                  EntryAt at, data::FileInfoStore& store) {
    using Kind = platform::DirectoryEntry::Kind;
    if (tooLong(path))
        return;
    if (kind == Kind::Unknown) {
        logTrace("BackupPlan::processFolderImpl - can't read entry, skipped: " + path);
        return;
    }
    if (!row.isMonitored) {
        if (!store.setMonitored(row.fileInfoGUID, true))
            noteUnrecorded(parentFolderOf(path), "setMonitored failed");
        row.isMonitored = true;
    }
    // One status read of the entry itself gives its time, mode and 64-bit
    // size (the listed kind is no link to follow); an entry gone since the
    // listing reads as time 0 and mode 0.
    const bool link = kind == Kind::Link;
    const std::string entryPath = kind == Kind::Directory ? withTrailingSeparator(path) : path;
    struct stat entry {};
    const bool found = at.status(entry) == 0;
    const Poco::Timestamp modified = found ? modifiedTime(entry) : Poco::Timestamp(0);
    const Poco::Timestamp statusChange =
        link ? getLinkStatusChangeTime(entryPath) : getFileStatusChangeTime(entryPath);
    const std::uint16_t mode = found ? modeBits(entry) : 0;
    bool changed = wholeSeconds(modified) != wholeSeconds(row.lastModifiedDate) ||
                   wholeSeconds(statusChange) != wholeSeconds(row.lastStatusChangeDate) || mode != row.permissions ||
                   (found && sizeDiffers(row, entry, at));
    if (row.status == 2) {
        // The entry is back: its row is present again and must be looked at.
        row.status = 1;
        changed = true;
    }
    if (changed) {
        const bool readable = found && row.type == data::FileInfo::File && at.folder.mayRead(at.name, entry);
        onChangedFileOrFolder(row, modified, statusChange, mode, readable ? entry.st_size : 0, store);
    }
}

int BackupPlan::EntryAt::status(struct stat& out) const {
    if (!known)
        return folder.status(name, out);
    out = known->status;
    return known->error;
}

bool BackupPlan::describeEntry(std::string& path, EntryAt at, data::FileInfo& row, data::FileTypeStore& typeStore) {
    if (tooLong(path))
        return false;
    std::string name = path;
    lastPathComponent(name);
    // The entry's own status is all that describes it: a folder or a file
    // is no link, so following one would read the same status again.
    struct stat entry {};
    if (const int error = at.status(entry)) {
        logTrace("BackupPlan::onNewFileOrFolder - catch: " + std::string(std::strerror(error)) + ": " + path);
        return false;
    }
    Poco::Timestamp modified(0), statusChange(0);
    const mode_t kind = entry.st_mode & S_IFMT;
    row.fileTypeID = 0;
    row.latestFileSize = 0;
    if (kind == S_IFLNK) {
        row.type = data::FileInfo::SymbolicLink;
        modified = statusChange = Poco::Timestamp();
    } else if (kind == S_IFDIR) {
        row.type = data::FileInfo::Folder;
        ensureTrailingBackslash(path);
        modified = modifiedTime(entry);
        statusChange = getFileStatusChangeTime(path);
    } else if (kind == S_IFREG) {
        if (!isFileTypeSelected(name))
            return false;
        row.type = data::FileInfo::File;
        modified = modifiedTime(entry);
        statusChange = getFileStatusChangeTime(path);
        row.fileTypeID = fileTypeIDForExtension(extensionOf(name), typeStore);
        if (at.folder.mayRead(at.name, entry))
            row.latestFileSize = entry.st_size;
    } else {
        // FIFOs, sockets and devices hold nothing to back up.
        logTrace("BackupPlan::onNewFileOrFolder - not a file, folder or link, skipped: " + path);
        return false;
    }
    row.sourcePath = path;
    row.name = name;
    row.status = 1;
    row.permissions = modeBits(entry);
    row.lastModifiedDate = Poco::DateTime(modified);
    row.lastStatusChangeDate = Poco::DateTime(statusChange);
    row.hasChanged = true;
    row.shortName = MonitorContext::getShortname(path);
    row.isMonitored = true;
    return true;
}

bool BackupPlan::onNewFileOrFolder(const std::string& path, data::FileInfoStore& store,
                                   data::FileTypeStore& typeStore, bool recurse,
                                   std::vector<data::FileInfo>* pending) {
    const platform::OpenFolder byPath = platform::OpenFolder::byPath();
    return addEntry(path, EntryAt{byPath, path}, store, typeStore, recurse, pending);
}

bool BackupPlan::addEntry(const std::string& givenPath, EntryAt at, data::FileInfoStore& store,
                          data::FileTypeStore& typeStore, bool recurse, std::vector<data::FileInfo>* pending) {
    try {
        std::string path = givenPath;
        data::FileInfo row;
        row.backupPlanGUID = backupPlanGUID_;
        if (!describeEntry(path, at, row, typeStore))
            return false;
        const bool folder = row.type == data::FileInfo::Folder;
        if (folder)
            row.numVersions = 1;
        row.parentFileInfoGUID = parentFileInfoGUID(path, store, typeStore);
        // The folder reconciled again when the row fails: a folder's own walk
        // is made then, a file is found by its folder's.
        const auto retried = [&] { return folder ? path : parentFolderOf(path); };
        if (row.parentFileInfoGUID.empty() && parentFolderOf(path) != path) {
            // No row without its parent's: the retry records both.
            noteUnrecorded(retried(), "the parent folder's row is missing for " + path);
            return false;
        }

        if (pending) {
            pending->push_back(std::move(row));
            return true;
        }
        if (!store.createFileInfo(row)) {
            noteUnrecorded(retried(), "createFileInfo failed for " + path);
            return false;
        }
        if (recurse && folder)
            processFolderImpl(path, store, typeStore, true);
        return true;
    } catch (const std::exception& e) {
        const Poco::Exception* poco = dynamic_cast<const Poco::Exception*>(&e);
        logTrace("BackupPlan::onNewFileOrFolder - catch: " +
                 (poco ? poco->displayText() : std::string(e.what())) + ": " + givenPath);
        if (dynamic_cast<const Poco::Data::DataException*>(&e))
            noteUnrecorded(parentFolderOf(givenPath), "the catalog failed");
        return false;
    }
}

void BackupPlan::onKindTakenOver(data::FileInfo& row, const std::string& path, EntryAt at,
                                 data::FileInfoStore& store, data::FileTypeStore& typeStore) {
    // A file and a link share one path and so one row: it becomes the new
    // entry's and keeps the versions stored under the old kind.
    std::string entryPath = path;
    data::FileInfo taken = row;
    if (!describeEntry(entryPath, at, taken, typeStore) || taken.type == data::FileInfo::Folder) {
        onDeletedFileOrFolder(row, store);
        return;
    }
    if (!store.setFileInfo(taken))
        noteUnrecorded(parentFolderOf(path), "setFileInfo failed for " + path);
}

std::string BackupPlan::parentFileInfoGUID(const std::string& path, data::FileInfoStore& store,
                                           data::FileTypeStore& typeStore) {
    const std::string parent = parentFolderOf(path);
    if (parent == path)
        return {};
    auto cached = folderGUIDCache_.find(parent);
    if (cached != folderGUIDCache_.end())
        return cached->second;
    data::FileInfo parentRow;
    if (!findRow(parent, store, parentRow)) {
        // Missing ancestors are recorded up to the root, whatever the rules say.
        onNewFileOrFolder(parent, store, typeStore, false, nullptr);
        if (!findRow(parent, store, parentRow)) {
            logTracef("BackupPlan::onNewFileOrFolder, DB needs parent (%s)", parent.c_str());
            return {};
        }
    }
    return parentRow.fileInfoGUID;
}

void BackupPlan::onChangedFileOrFolder(data::FileInfo& row, const Poco::Timestamp& modified,
                                       const Poco::Timestamp& statusChange, std::uint16_t mode,
                                       std::int64_t readableSize, data::FileInfoStore& store) {
    if (row.backupPlanGUID != backupPlanGUID_)
        return;
    row.permissions = mode;
    row.lastModifiedDate = Poco::DateTime(modified);
    row.lastStatusChangeDate = Poco::DateTime(statusChange);
    row.hasChanged = true;
    row.latestFileSize = row.type == data::FileInfo::File ? readableSize : 0;
    if (!store.setObservedState(row))
        noteUnrecorded(row.type == data::FileInfo::Folder ? row.sourcePath : parentFolderOf(row.sourcePath),
                       "setFileInfo failed for " + row.sourcePath);
}

void BackupPlan::onDeletedChildren(const data::FileInfo& folder, data::FileInfoStore& store) {
    data::FileInfoStore::FileInfoList children;
    if (!store.getChildFiles(folder.fileInfoGUID, children))
        return;
    for (auto& child : children)
        onDeletedFileOrFolder(child, store);
}

void BackupPlan::onDeletedFileOrFolder(data::FileInfo& row, data::FileInfoStore& store) {
    if (row.backupPlanGUID != backupPlanGUID_)
        return;
    if (row.type == data::FileInfo::Folder) {
        onDeletedChildren(row, store);
        data::FileInfoStore::FileInfoList remaining;
        if (store.getChildFiles(row.fileInfoGUID, remaining) && remaining.empty())
            row.numVersions = 0;
    }
    if (row.numVersions == 0) {
        if (!store.deleteFileInfo(row))
            noteUnrecorded(parentFolderOf(row.sourcePath), "deleteFileInfo failed for " + row.sourcePath);
        return;
    }
    if (row.status == 2)
        return; // recorded as deleted already; another mark would make another deletion version
    row.status = 2;
    row.hasChanged = true;
    if (!store.setObservedState(row))
        noteUnrecorded(parentFolderOf(row.sourcePath), "setFileInfo failed for " + row.sourcePath);
}

bool BackupPlan::isAgentDatabaseFile(const platform::DirectoryEntry& entry) {
    if (entry.kind != platform::DirectoryEntry::Kind::RegularFile)
        return false;
    const std::string extension = extensionOf(entry.name);
    return extension == "tessdb" || extension == "tessdb-wal" || extension == "tessdb-shm";
}

int BackupPlan::fileTypeIDForExtension(const std::string& extension, data::FileTypeStore& typeStore) {
    auto cached = extensionTypeCache_.find(extension);
    if (cached != extensionTypeCache_.end())
        return cached->second;
    Poco::Int32 id = 0;
    if (!typeStore.getFileTypeIDForExtension(extension, id)) {
        logTracef("BackupPlan::fileTypeIDForExtension(%s) error retrieving list of extensions", extension.c_str());
        return 0;
    }
    extensionTypeCache_[extension] = id;
    return id;
}

} // namespace zarv::vrfm
