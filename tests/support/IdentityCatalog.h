#pragma once

// A registered local identity with its own encrypted catalog, as the agent
// has one per user and pool, and helpers that fill it: plans with their
// schedules and version policies, files, stored versions with chunks, run
// records (header only: the test links the datastore library).

#include "CatalogTestProcess.h"
#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupPlanStore.h"
#include "datastore/ChunkInfoStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/ScheduleEntryStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "datastore/TaskScheduleItemStore.h"
#include "datastore/VRIdentifierRegistry.h"

#include <Poco/Data/Session.h>
#include <Poco/DateTime.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zarv::test {

class IdentityCatalog {
public:
    // A new user of the pool (a new pool when none is given) with its catalog.
    explicit IdentityCatalog(const VaultRingID& pool = newVaultRingID(), const UserID& user = newUserID())
        : identity(data::VRIdentifierRegistry::instance()->createUserDatabase(pool, user, "")) {
        EXPECT_TRUE(identity.isValid());
    }

    // The catalog of an identity that exists already (made by a running agent, say).
    explicit IdentityCatalog(const VRIdentifier& existing) : identity(existing) {}

    Poco::Data::Session session() const { return data::getBackupSession(identity); }

    // A live plan; its GUID.
    std::string addPlan(const std::string& name, int versionPolicyType = 4, const std::string& params = "") {
        data::BackupPlan plan;
        plan.name = name;
        plan.replicationCntDesired = 1;
        plan.maxFileSize = 100;
        plan.versionPolicyType = versionPolicyType;
        plan.versionPolicyParams = params;
        return addPlan(plan);
    }

    // The plan as given (a new GUID); its GUID.
    std::string addPlan(data::BackupPlan plan) {
        Poco::Data::Session s = session();
        data::BackupPlanStore store(&s);
        EXPECT_TRUE(store.addBackupPlan(plan)) << store.getLastError();
        return plan.backupPlanGUID;
    }

    void deletePlan(const std::string& planGUID) {
        Poco::Data::Session s = session();
        data::BackupPlanStore store(&s);
        data::BackupPlan plan;
        ASSERT_TRUE(store.getBackupPlan(planGUID, plan));
        EXPECT_TRUE(store.deleteBackupPlan(plan)) << store.getLastError();
    }

    data::BackupPlan plan(const std::string& planGUID) {
        Poco::Data::Session s = session();
        data::BackupPlan read;
        data::BackupPlanStore(&s).getBackupPlan(planGUID, read);
        return read;
    }

    void setSchedule(const std::string& planGUID, data::ScheduleEntry::Type type, const std::vector<int>& values) {
        std::vector<data::ScheduleEntry> entries;
        for (int value : values)
            entries.push_back({planGUID, type, value});
        Poco::Data::Session s = session();
        data::ScheduleEntryStore store(&s);
        EXPECT_TRUE(store.setScheduleEntries(planGUID, entries)) << store.getLastError();
    }

    data::FileInfo addFile(const std::string& planGUID, const std::string& path,
                           data::FileInfo::Types type = data::FileInfo::File, const std::string& fileInfoGUID = {}) {
        data::FileInfo file;
        file.fileInfoGUID = fileInfoGUID.empty() ? createRandomUuidString() : fileInfoGUID;
        file.backupPlanGUID = planGUID;
        file.sourcePath = path;
        file.name = path.substr(path.find_last_of('/') + 1);
        file.type = type;
        file.status = 1;
        Poco::Data::Session s = session();
        data::FileInfoStore store(&s);
        EXPECT_TRUE(store.setFileInfo(file)) << store.getLastError();
        store.getFileInfo(file.fileInfoGUID, file);
        return file;
    }

    // The next version of the file, with `chunks` chunk rows.
    data::StoredFileVersion addVersion(const data::FileInfo& file, const Poco::DateTime& date,
                                       data::StoredFileVersion::Status status = data::StoredFileVersion::StatusStored,
                                       int chunks = 1) {
        data::StoredFileVersion version;
        version.status = status;
        version.versionDate = date;
        version.origDateStored = date;
        Poco::Data::Session s = session();
        data::StoredFileVersionStore versions(&s);
        EXPECT_TRUE(versions.addFileVersion(file, version)) << versions.getLastError();
        data::ChunkInfoStore chunkStore(&s);
        for (int n = 0; n < chunks; ++n) {
            data::ChunkInfo chunk;
            chunk.dataGUID = DHTID(std::string(DHTID::kTextLength, "0123456789abcdef"[n % 16]));
            chunk.size = 100;
            chunk.setPlainTextDigest("digest " + std::to_string(n));
            EXPECT_TRUE(chunkStore.addChunk(version, chunk)) << chunkStore.getLastError();
        }
        return version;
    }

    // The file's version rows, oldest first.
    std::list<data::StoredFileVersion> versions(const data::FileInfo& file) {
        Poco::Data::Session s = session();
        std::list<data::StoredFileVersion> versions;
        s << "SELECT " + data::kStoredFileVersionColumns +
                 " FROM StoredFileVersion WHERE fileInfoGUID = ? ORDER BY versionNumber",
            Poco::Data::Keywords::into(versions), Poco::Data::Keywords::bind(file.fileInfoGUID),
            Poco::Data::Keywords::now;
        return versions;
    }

    // The version's chunk rows by ordinal.
    std::list<data::ChunkInfo> chunks(const data::StoredFileVersion& version) {
        Poco::Data::Session s = session();
        std::list<data::ChunkInfo> chunks;
        data::ChunkInfoStore(&s).getChunks(version, chunks);
        return chunks;
    }

    // The version numbers of the file still stored, ascending.
    std::vector<int> versionNumbers(const data::FileInfo& file) {
        Poco::Data::Session s = session();
        std::list<data::StoredFileVersion> versions;
        data::StoredFileVersionStore(&s).getFileVersions(file.fileInfoGUID, versions);
        std::vector<int> numbers;
        for (const auto& version : versions)
            numbers.insert(numbers.begin(), version.versionNumber);
        return numbers;
    }

    void setVersionColumn(const data::StoredFileVersion& version, const std::string& column, int value) {
        Poco::Data::Session s = session();
        s << "UPDATE StoredFileVersion SET " + column + " = ? WHERE id = ?", Poco::Data::Keywords::bind(value),
            Poco::Data::Keywords::bind(static_cast<Poco::Int64>(version.id)), Poco::Data::Keywords::now;
    }

    // The run record of that name, if any.
    std::optional<Poco::DateTime> runRecord(const std::string& name) {
        Poco::Data::Session s = session();
        data::TaskScheduleItem item;
        item.name = name;
        if (!data::TaskScheduleItemStore(&s).getRecord(item))
            return std::nullopt;
        return item.lastRunDateTime;
    }

    void writeRunRecord(const std::string& name, const Poco::DateTime& lastRun) {
        Poco::Data::Session s = session();
        data::TaskScheduleItem item;
        item.name = name;
        item.lastRunDateTime = lastRun;
        data::TaskScheduleItemStore store(&s);
        EXPECT_TRUE(store.recordExists(item) ? store.updateRecord(item) : store.addRecord(item));
    }

    VRIdentifier identity;
};

// Announces, unregisters and deletes every registered identity, as removing
// its pool does: the identities of one case never reach the next.
inline void forgetEveryIdentity() {
    std::list<VRIdentifier> identities;
    data::VRIdentifierRegistry* registry = data::VRIdentifierRegistry::instance();
    EXPECT_TRUE(registry->getIdentifiers(identities));
    for (const VRIdentifier& identity : identities)
        registry->removeVaultring(identity.vaultringID);
}

} // namespace zarv::test
