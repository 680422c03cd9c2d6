#pragma once

#include "datastore/BaseStore.h"
#include "utils/Identifiers.h"

#include <Poco/Data/TypeHandler.h>
#include <Poco/DateTime.h>

#include <cstdint>
#include <list>
#include <string>
#include <type_traits>
#include <vector>

namespace zarv::data {

// One file, folder or symbolic link that a backup plan has selected on this
// machine (a row of "FileInfo").
class FileInfo {
public:
    enum Types : std::int32_t { NoType = 0, File = 1, Folder = 2, SymbolicLink = 3 };

    // Moved, not copied, when a vector of rows grows (the dates' type
    // declares no move of its own, so the rows' moves would not be noexcept).
    FileInfo() = default;
    FileInfo(const FileInfo&) = default;
    FileInfo(FileInfo&&) noexcept = default;
    FileInfo& operator=(const FileInfo&) = default;
    FileInfo& operator=(FileInfo&&) noexcept = default;

    bool isValid() const { return valid; }

    std::string fileInfoGUID;
    std::string backupPlanGUID;
    std::int32_t fileTypeID = 0;
    std::string sourcePath;
    std::string name;
    std::int32_t status = 0; // 1 found on disk, 2 gone from disk with versions kept
    Types type = NoType;
    std::string parentFileInfoGUID; // empty for a plan's top entries
    std::int64_t latestFileVersionNum = 0;
    std::int64_t numVersions = 0;
    std::int64_t permissions = 0;
    bool hasChanged = false;
    std::string shortName;
    Poco::DateTime lastModifiedDate;
    Poco::DateTime lastStatusChangeDate;
    bool latestSkippedFlag = false;
    std::int64_t latestFileSize = 0;
    bool doNotSkipFlag = false;
    bool isMonitored = true;
    bool valid = false;
};
static_assert(std::is_nothrow_move_constructible_v<FileInfo>);

// The columns of "FileInfo" in table order; every read selects exactly these.
extern const std::string kFileInfoColumns;

// Which entries the changed-file filter selects.
enum ChangedFileSelector : int { ChangedFilesAndLinks = 1, ChangedFolders = 2 };

// WHERE clause of the entries of one plan that need a backup: changed, or
// skipped for size last time and now within the plan's maximum file size.
// Its one parameter, named and used twice, is the plan GUID.
std::string makeChangedFileFilter(int selector);
// The same rows in two parts, each with the plan GUID as its one placeholder:
// the entries marked changed, and the unmarked ones whose version skipped for
// size now fits.
std::string makeChangedEntriesFilter(int selector);
std::string makeNowFittingEntriesFilter(int selector);

// Store of the table "FileInfo" of a backup database.
class FileInfoStore : public BaseStore {
public:
    using FileInfoList = std::list<FileInfo>;

    explicit FileInfoStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // False when there is no such row (out untouched, no error).
    bool getFileInfo(const std::string& fileInfoGUID, FileInfo& out);
    bool getFileInfo(const std::string& sourcePath, const std::string& backupPlanGUID, FileInfo& out);

    // INSERT OR REPLACE of the whole record. Both the GUID and (plan, path)
    // are unique: a record with a new GUID but the plan and path of an
    // existing row silently replaces that row (and so drops the old GUID).
    // Look the path up first to keep an existing row's identity.
    bool setFileInfo(const FileInfo& info);
    // What a look at the entry on disk decides: the record's status,
    // permissions, both dates, change mark and size, written over its row
    // by GUID (which keeps its place in the table, and the columns others
    // write, such as the version counters). A record whose row is gone is
    // stored whole, as setFileInfo does.
    bool setObservedState(const FileInfo& info);
    // Gives every record a new GUID, then inserts them all in one transaction;
    // nothing is stored when one insert fails.
    bool createFileInfo(std::vector<FileInfo>& infos);
    // New GUIDs come from `ids` (in ascending order) while it is set, not
    // one at a time from the random stream.
    void takeNewGUIDsFrom(AscendingUuidBlock* ids) { newGUIDs_ = ids; }
    // The caller's record keeps its GUID.
    bool createFileInfo(const FileInfo& info);

    bool getPlanFiles(const std::string& backupPlanGUID, FileInfoList& out);
    bool getFileInfosForPlan(const std::string& backupPlanGUID, FileInfoList& out);
    bool getAllFiles(FileInfoList& out);
    bool getAllFileInfos(FileInfoList& out);
    bool getRootFileInfos(FileInfoList& out);
    bool getChildFiles(const std::string& parentFileInfoGUID, FileInfoList& out);
    // The rows of those GUIDs that exist, in no particular order, appended to out.
    bool getFileInfos(const std::vector<std::string>& fileInfoGUIDs, FileInfoList& out);
    bool getFileInfosByPath(const std::string& backupPlanGUID, const std::string& sourcePath, FileInfoList& out);

    bool setHasChanged(const std::string& fileInfoGUID, bool hasChanged);
    // Compare-and-clear of hasChanged in one conditional update: effective only
    // while the row's lastModifiedDate, permissions and status, and for a file
    // its latestFileSize, are still those of `read`, so a change recorded
    // since `read` was taken (new content under the old time too) keeps its mark.
    // True also when the row had changed (nothing cleared); false on an error.
    bool clearHasChangedIfUnchanged(const FileInfo& read);
    // The backup job's own columns, nothing else of the row.
    bool setLatestSizeAndSkipped(const std::string& fileInfoGUID, std::int64_t size, bool skipped);
    // A backup job's closing columns of the file in one update: the latest
    // version number; the count of versions recounted over the file's
    // versions (not deleted) when `recount`; and, when `clearMark`, the
    // compare-and-clear of hasChanged of clearHasChangedIfUnchanged.
    bool closeBackedUpFile(const FileInfo& read, std::int32_t latestVersionNumber, bool recount, bool clearMark);
    bool setMonitored(const std::string& fileInfoGUID, bool isMonitored);
    // Runs in the caller's transaction, if any; does not mark the database dirty.
    bool deleteFileInfo(const FileInfo& info);

    // One page of the plan's files that have versions, in GUID order. Start
    // with a default record as cursor; it comes back invalid after the last page.
    bool getBackedUpFilesPage(const std::string& backupPlanGUID, std::int32_t limit, FileInfo& cursor,
                              FileInfoList& out);
    // One page of the plain files (type 1) of every plan in the table's
    // stored order: those stored after `afterRowid` (0 before the first page),
    // which moves to the last row read. A row replaced since (INSERT OR
    // REPLACE stores it anew) comes again at its new place; an empty page
    // ends the walk.
    bool getFilesPage(std::int32_t limit, std::int64_t& afterRowid, FileInfoList& out);
    // Its placeholders: the cursor's rowid, limit.
    static const std::string kFilesPageQuery;
    // The same walk over every row of one plan, whatever its type.
    bool getPlanRowsPage(const std::string& backupPlanGUID, std::int32_t limit, std::int64_t& afterRowid,
                         FileInfoList& out);
    // Its placeholders: plan GUID, the cursor's rowid, limit.
    static const std::string kPlanRowsPageQuery;
    // Its placeholders: plan GUID, the cursor's GUID ('' for the first page), limit.
    static const std::string kBackedUpFilesPageQuery;
    // The other statements run per file or per folder.
    static const std::string kFileByGuidQuery;
    static const std::string kFileByPathQuery;
    static const std::string kChildFilesQuery;
    static const std::string kFilesByGuidsQuery; // a group of GUIDs (StoreOperation.h)
    static const std::string kReplaceFileStatement;
    static const std::string kInsertFileStatement;
    static const std::string kSetHasChangedStatement;
    static const std::string kSetObservedStateStatement;
    static const std::string kSetMonitoredStatement;
    static const std::string kDeleteFileStatement;
    static const std::string kClearHasChangedIfUnchangedStatement;
    static const std::string kSetLatestSizeAndSkippedStatement;
    static const std::string kCloseBackedUpFileStatement;

    bool getChangedFiles(const std::string& backupPlanGUID, FileInfoList& out);
    bool getChangedFolders(const std::string& backupPlanGUID, FileInfoList& out);
    bool getChangedFileInfos(const std::string& backupPlanGUID, FileInfoList& out, int selector);

private:
    template <class... Keys>
    bool readList(const std::string& suffix, FileInfoList& out, const Keys&... keys);
    // A page of a walk in the table's stored order: the query's last two
    // placeholders are the cursor's rowid and the limit, after `keys`.
    template <typename... Keys>
    bool readPageAfterRowid(const std::string& query, std::int32_t limit, std::int64_t& afterRowid,
                            FileInfoList& out, const Keys&... keys);
    bool updateFlag(const std::string& sql, const std::string& fileInfoGUID, bool flag);

    AscendingUuidBlock* newGUIDs_ = nullptr;
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::FileInfo> {
public:
    static std::size_t size() { return 19; }
    static void bind(std::size_t pos, const zarv::data::FileInfo& info, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir);
    static void prepare(std::size_t pos, const zarv::data::FileInfo& info, AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, zarv::data::FileInfo& info, const zarv::data::FileInfo& defaults,
                        AbstractExtractor::Ptr extractor);
};

} // namespace Poco::Data
