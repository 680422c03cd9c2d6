#pragma once

// Shared by the tests of the file catalog stores (header only: every .cpp of
// this folder is a test program of its own): a fresh backup database per
// test on a pooled connection, plan rows, file records, a local identity, and
// the storage-service double reached through the agent's network subsystem.

#include "CatalogTestProcess.h"
#include "StorageServiceDouble.h"
#include "datastore/BackupTables.h"
#include "datastore/FileInfoStore.h"
#include "datastore/KeyValueStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "network/NetworkSubsystem.h"
#include "sqliteutils/SqliteConnector.h"

#include <Poco/Data/Session.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

namespace zarv::test {

using namespace Poco::Data::Keywords;

class FileCatalogFixture : public ::testing::Test {
protected:
    FileCatalogFixture() : session(data::kPooledSqliteConnector, testDatabasePath()) {}

    void SetUp() override { ASSERT_TRUE(createCatalogTables(session)); }

    static bool createCatalogTables(Poco::Data::Session& s) { return data::createBackupTables(s); }

    void addPlan(const std::string& guid, const std::string& name, int maxFileSizeMiB = 100) {
        session << "INSERT INTO BackupPlan(backupPlanGUID, name, replicationCntDesired, maxFileSize, sharingPolicy) "
                   "VALUES(?, ?, 1, ?, 0)",
            bind(guid), bind(name), bind(maxFileSizeMiB), now;
    }

    static data::FileInfo makeFile(const std::string& plan, const std::string& path,
                                   data::FileInfo::Types type = data::FileInfo::File) {
        data::FileInfo info;
        info.backupPlanGUID = plan;
        info.sourcePath = path;
        info.name = path.substr(path.find_last_of("\\/") + 1);
        info.type = type;
        info.status = 1;
        return info;
    }

    // Stores the record as it is (GUID included) and returns it.
    data::FileInfo store(data::FileInfo info) {
        if (info.fileInfoGUID.empty()) {
            info.fileInfoGUID = createRandomUuidString();
        }
        data::FileInfoStore files(&session);
        EXPECT_TRUE(files.setFileInfo(info)) << files.getLastError();
        return info;
    }

    data::FileInfo reread(const std::string& guid) {
        data::FileInfo info;
        data::FileInfoStore(&session).getFileInfo(guid, info);
        return info;
    }

    int count(const std::string& table, const std::string& where = "1 = 1") {
        int rows = 0;
        session << "SELECT COUNT(*) FROM " + table + " WHERE " + where, into(rows), now;
        return rows;
    }

    bool isDirty() {
        std::string dirty;
        data::KeyValueStore(&session).getValue("IsDirty", dirty, "");
        return dirty == "true";
    }

    void clearDirty() { ASSERT_TRUE(data::KeyValueStore(&session).deleteValue("IsDirty")); }

    Poco::Data::Session session;
};

// A local identity (this machine) of a pool of the storage-service double.
inline VRIdentifier localIdentity(const VaultRingID& pool) { return VRIdentifier(pool, newUserID(), getMachineID()); }

// Registers the agent's network subsystem with the catalog tests' application
// (once per process), so that commands reach the storage-service double.
inline void registerNetworkSubsystem() {
    static std::once_flag once;
    std::call_once(once, [] {
        CatalogTestProcess::application->addSubsystem(new network::backup::NetworkSubsystem);
    });
}

// The storage-service double with one pool, reached through the agent's
// network subsystem, and a local identity of that pool.
class PoolAtService {
protected:
    void startService() {
        registerNetworkSubsystem();
        service = std::make_unique<StorageServiceDouble>();
        identity = localIdentity(service->addPool("pool", "secret").id);
    }

    std::unique_ptr<StorageServiceDouble> service;
    VRIdentifier identity;
};

// A 40-character chunk id made of one repeated hex digit.
inline DHTID chunkID(char digit) { return DHTID(std::string(DHTID::kTextLength, digit)); }

} // namespace zarv::test
