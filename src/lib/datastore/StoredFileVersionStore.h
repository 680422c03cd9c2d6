#pragma once

#include "datastore/BaseStore.h"

#include <Poco/Data/TypeHandler.h>
#include <Poco/DateTime.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace zarv {
class VRIdentifier;
}

namespace zarv::data {

class FileInfo;

// One version of a file: being stored, stored, skipped or a deletion record
// (a row of "StoredFileVersion").
class StoredFileVersion {
public:
    enum Status : std::int32_t { StatusNone = 0, StatusStoring = 1, StatusStored = 2, StatusDeleted = 3 };
    enum State : std::int32_t { StateNormal = 0, StateProtected = 1 };
    enum SkipState : std::int32_t { NotSkipped = 0, SkippedForSize = 1 };

    static const Poco::DateTime& julianDayZero() {
        static const Poco::DateTime zero(0.0);
        return zero;
    }

    bool isValid() const { return valid; }
    std::string getFileInfoGUID() const { return fileInfoGUID; }
    // Equal only when both are valid and every member is equal.
    bool operator==(const StoredFileVersion& other) const;

    std::uint64_t id = 0;
    std::string fileInfoGUID;
    Status status = StatusNone;
    State state = StateNormal;
    // Julian day 0, copied: a date made from a day number works out its calendar.
    Poco::DateTime origDateStored = julianDayZero();
    Poco::DateTime versionDate = julianDayZero();
    std::int32_t versionNumber = 0;
    std::uint64_t size = 0;
    std::uint64_t permissions = 0;
    std::string symLinkPath;
    std::string owner;
    std::string groupName;
    std::int32_t encryptionKeyID = 0;
    std::int32_t replicationCount = 0;
    std::int32_t replicationCountActual = 0;
    std::string label;
    SkipState skipState = NotSkipped;
    bool valid = false;
};

extern const std::string kStoredFileVersionColumns;

// What choosing a stored version and sizing a restore need of its row.
struct StoredVersionSize {
    std::uint64_t id = 0;
    std::string fileInfoGUID;
    std::int32_t versionNumber = 0;
    std::uint64_t size = 0;
};

// Store of the table "StoredFileVersion". Keeps latestFileVersionNum and
// numVersions of the file's "FileInfo" row in step with its versions.
class StoredFileVersionStore : public BaseStore {
public:
    using VersionList = std::list<StoredFileVersion>;

    explicit StoredFileVersionStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // Single-version reads: true, with out filled only when a row was found.
    bool getLatestFileVersion(const std::string& fileInfoGUID, StoredFileVersion& out);
    bool getVersionByID(std::int32_t id, StoredFileVersion& out);
    bool getVersion(const std::string& fileInfoGUID, std::int32_t versionNumber, StoredFileVersion& out);
    // The version current at `date` (by origDateStored), deletion records aside.
    bool getVersionAsOf(const std::string& fileInfoGUID, const Poco::DateTime& date, StoredFileVersion& out);
    // The oldest stored, unprotected, not skipped version: the next one to prune.
    bool getOldestVersion(const std::string& fileInfoGUID, StoredFileVersion& out);

    // List reads append to out.
    bool getFileVersions(const std::string& fileInfoGUID, VersionList& out);
    // The versions of those files, deletion records aside, in no particular order.
    bool getVersionsOfFiles(const std::vector<std::string>& fileInfoGUIDs, VersionList& out);
    // The stored (status 2) versions of those files, in no particular order:
    // their ids, numbers and sizes only.
    bool getStoredVersionSizesOfFiles(const std::vector<std::string>& fileInfoGUIDs,
                                      std::vector<StoredVersionSize>& out);
    // The latest version (deletion records too) of each of the files that has one.
    bool getLatestVersionsOfFiles(const std::vector<std::string>& fileInfoGUIDs, VersionList& out);
    // getOldestVersion of each of the files that has such a version.
    bool getOldestVersionsOfFiles(const std::vector<std::string>& fileInfoGUIDs, VersionList& out);
    // The versions of those ids that exist, in no particular order.
    bool getVersionsByIDs(const std::vector<std::uint64_t>& ids, VersionList& out);
    bool getVersionsWithReplicationCountOtherThan(const std::string& fileInfoGUID, std::int32_t count,
                                                  VersionList& out);
    bool getVersionsInState(const std::string& fileInfoGUID, VersionList& out);
    bool getUnskippedVersionsInState(const std::string& fileInfoGUID, VersionList& out);
    // The plan's versions still being stored (status 1) that are no size-skip records.
    bool getUnfinishedVersionsOfPlan(const std::string& backupPlanGUID, VersionList& out);
    bool getVersionsInStateBetween(const std::string& fileInfoGUID, const Poco::DateTime& from,
                                   const Poco::DateTime& to, VersionList& out);
    bool getUnskippedVersionsInStateBetween(const std::string& fileInfoGUID, const Poco::DateTime& from,
                                            const Poco::DateTime& to, VersionList& out);

    // Inserts the next version of the file (number assigned by the insert)
    // and reads the stored row back into version.
    bool addFileVersion(const FileInfo& file, StoredFileVersion& version);
    // A backup job's version at status 1, numbered `versionNumber` (one above
    // the file's latest, as the job read it): inserted and given its id and
    // number, nothing read back. The file's counters are left to the
    // version's completion or deletion, which count its versions anew.
    bool addStoringVersion(const FileInfo& file, std::int32_t versionNumber, StoredFileVersion& version);
    // Writes status and both dates; asserts a valid version. False when no
    // row of that id belongs to the version's file.
    bool updateStatusAndDates(const StoredFileVersion& version);
    // The same update of the version's own row alone: the file's counters are
    // left to the caller (FileInfoStore::closeBackedUpFile).
    bool updateOwnStatusAndDates(const StoredFileVersion& version);
    // The status alone of the version's own row, for a version whose dates
    // are those it was inserted with: its date index is left as it is.
    bool updateOwnStatus(const StoredFileVersion& version);
    // Status 3 deletes the version (and its chunks at the storage service).
    bool setStatus(const VRIdentifier& identity, const StoredFileVersion& version, std::int32_t status);
    // Withdraws a complete version (status back to 1) in one transaction,
    // releases its chunks at the storage service outside any, then deletes
    // its chunk rows and its row and recomputes the file's counters in a
    // second one. The caller holds no write transaction. When a release
    // fails the version stays withdrawn with every chunk row, for the next
    // backup job of its plan to release. Asserts a valid version and a valid
    // local identity.
    bool deleteFileVersion(const VRIdentifier& identity, const StoredFileVersion& version);
    // deleteFileVersion for pruning, decided on the version's current row in
    // the withdrawing transaction: false, with nothing released or deleted,
    // when the row is gone, locked or not complete.
    bool deletePrunableVersion(const VRIdentifier& identity, const StoredFileVersion& version);
    bool setState(const StoredFileVersion& version, std::int32_t state);
    bool setLabel(const StoredFileVersion& version, const std::string& label);
    bool setReplicationCountActual(const StoredFileVersion& version, std::int32_t count);
    // Does not mark the database dirty.
    bool setReplicationCount(const StoredFileVersion& version, std::int32_t count);

    // The statements run per file (by a backup job, a restore or a maintenance
    // walk), each found through the (fileInfoGUID, versionNumber) index or the id.
    static const std::string kLatestVersionQuery;
    static const std::string kVersionByIdQuery;
    static const std::string kVersionQuery;
    static const std::string kVersionAsOfQuery;
    static const std::string kOldestVersionQuery;
    static const std::string kFileVersionsQuery;
    static const std::string kVersionsOfFilesQuery; // a group of file GUIDs (StoreOperation.h)
    static const std::string kStoredVersionSizesOfFilesQuery;
    static const std::string kLatestVersionsOfFilesQuery; // the same
    static const std::string kOldestVersionsOfFilesQuery; // the same
    static const std::string kVersionsByIdsQuery;   // a group of ids
    static const std::string kVersionsWithOtherReplicationCountQuery;
    static const std::string kVersionsInStateQuery;
    static const std::string kUnskippedVersionsInStateQuery;
    static const std::string kVersionsInStateBetweenQuery;
    static const std::string kUnskippedVersionsInStateBetweenQuery;
    static const std::string kAddVersionStatement;
    static const std::string kAddNumberedVersionStatement;
    static const std::string kWithdrawStatement;
    static const std::string kDeleteVersionStatement;
    static const std::string kLatestVersionNumberQuery;
    static const std::string kSetLatestVersionNumStatement;
    static const std::string kNumVersionsQuery;
    static const std::string kSetNumVersionsStatement;
    static const std::string kCountVersionsStatement;
    static const std::string kUpdateStatusAndDatesStatement;
    static const std::string kUpdateStatusStatement;
    static const std::string kSetStatusStatement;
    static const std::string kSetReplicationCountStatement;
    // Run once per job; its placeholders: skip state, plan GUID.
    static const std::string kUnfinishedVersionsOfPlanQuery;

private:
    template <class... Values>
    bool readRow(const std::string& sql, StoredFileVersion& out, const Values&... values);
    template <class... Values>
    bool readRows(const std::string& sql, VersionList& out, const Values&... values);
    template <class Value>
    bool updateColumn(const std::string& sql, const StoredFileVersion& version, const Value& value, bool markDirty);
    void recomputeCounters(const std::string& fileInfoGUID);
    // Status (and, `withDates`, both dates) of the version's row; false
    // (lastError set) unless exactly one row of the version's file changed.
    bool updateOwnRow(const StoredFileVersion& version, bool withDates = true);
    // updateOwnRow in a transaction of its own, the catalog marked dirty.
    bool updateOwnRowAlone(const StoredFileVersion& version, bool withDates);
    static void requireLocalIdentity(const VRIdentifier& identity);
    void withdraw(const StoredFileVersion& version);
    bool releaseWithdrawnVersion(const VRIdentifier& identity, const StoredFileVersion& version);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::StoredFileVersion> {
public:
    static std::size_t size() { return 17; }
    static void bind(std::size_t pos, const zarv::data::StoredFileVersion& version, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir);
    static void prepare(std::size_t pos, const zarv::data::StoredFileVersion& version,
                        AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, zarv::data::StoredFileVersion& version,
                        const zarv::data::StoredFileVersion& defaults, AbstractExtractor::Ptr extractor);
};

template <>
class TypeHandler<zarv::data::StoredVersionSize> {
public:
    static std::size_t size() { return 4; }
    static void extract(std::size_t pos, zarv::data::StoredVersionSize& version,
                        const zarv::data::StoredVersionSize& defaults, AbstractExtractor::Ptr extractor);
};

} // namespace Poco::Data
