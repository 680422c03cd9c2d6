#pragma once

#include "datastore/BaseStore.h"

#include <Poco/Types.h>

#include <string>
#include <vector>

namespace zarv::data {

// One backup plan of a user's backup database. Fields are declared in the
// order they are bound to the columns of kBackupPlanColumns.
class BackupPlan {
public:
    // Only kSharedWithPool has a meaning for the catalog: such a plan is
    // listed to the pool's other users. The value is also the encryption type
    // of the plan's stored versions.
    enum SharingPolicy : Poco::Int32 {
        kPoolKey = 0,
        kUserKey = 1,
        kSharedWithPool = 2,
    };

    std::string backupPlanGUID;
    std::string name;
    Poco::Int32 replicationCntDesired = 0;
    Poco::Int32 maxFileSize = 0; // megabytes
    bool fileTypeExcludeMode = true; // the column's default
    Poco::Int32 versionPolicyType = 4;
    std::string versionPolicyParams;
    SharingPolicy sharingPolicy = kPoolKey;
    std::string sharingPassword; // empty: none
    bool favorite = false;
    bool valid = false; // set when filled from a row; never stored

    bool isValid() const { return valid; }
    // Compares the ten stored fields.
    bool operator==(const BackupPlan& other) const;
    bool operator!=(const BackupPlan& other) const { return !(*this == other); }
};

// A plan as another user of the pool sees it: the password itself is not kept.
class SharedBackupPlan {
public:
    std::string backupPlanGUID;
    std::string name;
    bool passwordProtected = false;
    bool valid = false;

    bool isValid() const { return valid; }
};

// The stored columns of a BackupPlan, in binding order.
extern const std::string kBackupPlanColumns;

// The table BackupPlan. Plans are deleted softly (isDeleted = 1); a live plan
// has isDeleted = 0. Adding, changing and deleting a plan mark the database
// dirty; the reads and the change-flag operations do not.
class BackupPlanStore : public BaseStore {
public:
    explicit BackupPlanStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // Single reads leave `out` as it was (invalid) when there is no row.
    bool getBackupPlan(const std::string& backupPlanGUID, BackupPlan& out);
    bool getDeletedBackupPlan(const std::string& backupPlanGUID, BackupPlan& out);
    // List reads append.
    bool getBackupPlans(std::vector<BackupPlan>& plans);
    bool getFavoriteBackupPlans(std::vector<BackupPlan>& plans);
    bool getPlansWithChangedReplicationCount(std::vector<BackupPlan>& plans);
    bool getPlansWithChangedStorageDestinations(std::vector<BackupPlan>& plans);
    // Live plans shared with the pool, each telling whether a password guards it.
    bool getSharedBackupPlans(std::vector<SharedBackupPlan>& plans);
    // Every live plan, none marked as password protected.
    bool getBackupPlanNames(std::vector<SharedBackupPlan>& plans);
    // Shared plans, deleted ones included.
    bool countSharedBackupPlans(int& count);

    // Gives the plan a new GUID (kept even on failure), refuses the name of a
    // live plan and reads the stored row back into `plan`.
    bool addBackupPlan(BackupPlan& plan);
    // Refuses the name of another live plan; a changed copy count sets
    // repCountChanged, which only updateRepCountChanged clears.
    bool updateBackupPlan(const BackupPlan& plan);
    // Marks the plan deleted and, in the same transaction, removes its storage
    // destinations, file-type rules and schedule entries and turns its file
    // selection rules into tombstones.
    bool deleteBackupPlan(const BackupPlan& plan);

    // repCountChanged = whether the stored copy count still differs from the
    // one the caller handled.
    bool updateRepCountChanged(const BackupPlan& plan);
    bool markStorageDestinationsChanged(const std::string& backupPlanGUID);
    bool clearStorageDestinationsChanged(const std::string& backupPlanGUID);
    // Clears the mark only when the plan's storage node GUIDs, read again in
    // the clearing transaction, are still sentNodes (same GUIDs, same order).
    // False on a store error.
    bool clearStorageDestinationsChangedIfStill(const std::string& backupPlanGUID,
                                                const std::vector<std::string>& sentNodes);

private:
    bool selectPlans(const std::string& condition, std::vector<BackupPlan>& plans);
    bool selectPlan(const std::string& condition, const std::string& backupPlanGUID, BackupPlan& out);
    bool writeStorageDestinationsChanged(const std::string& backupPlanGUID, int flag);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::BackupPlan> {
public:
    static std::size_t size() { return 10; }
    static void bind(std::size_t pos, const zarv::data::BackupPlan& plan, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir);
    static void prepare(std::size_t pos, const zarv::data::BackupPlan& plan, AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, zarv::data::BackupPlan& plan, const zarv::data::BackupPlan& defaultPlan,
                        AbstractExtractor::Ptr extractor);
};

template <>
class TypeHandler<zarv::data::SharedBackupPlan> {
public:
    static std::size_t size() { return 3; }
    static void prepare(std::size_t pos, const zarv::data::SharedBackupPlan& plan,
                        AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, zarv::data::SharedBackupPlan& plan,
                        const zarv::data::SharedBackupPlan& defaultPlan, AbstractExtractor::Ptr extractor);
};

} // namespace Poco::Data
