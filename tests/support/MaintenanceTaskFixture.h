#pragma once

// Shared by the tests of the maintenance tasks (header only: the test links
// the tasks library): a local identity of a pool of the storage-service
// double with its catalog, alerts stored in the catalogs, a fake job control,
// pauses of 0 ms counted with the requests seen before each, and helpers that
// fill plans, file types, files and versions.

#include "FakeBackupJobControl.h"
#include "FileCatalogFixture.h"
#include "IdentityCatalog.h"
#include "TraceCapture.h"

#include "datastore/AlertHook.h"
#include "datastore/BackupAlertStore.h"
#include "datastore/FileTypeStore.h"
#include "datastore/KeyValueStore.h"
#include "datastore/StorageDestinationStore.h"
#include "datastore/VaultringAlerts.h"
#include "tasks/MaintenanceTaskSupport.h"

#include <Poco/DateTime.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace zarv::test {

class MaintenanceTaskFixture : public ::testing::Test, protected PoolAtService {
protected:
    MaintenanceTaskFixture() {
        startService();
        catalog = std::make_unique<IdentityCatalog>(identity.vaultringID, identity.userID);
        identity = catalog->identity;
        installVaultringAlertCallbacks();
        AlertHook::instance()->setVaultringCallback(&recordAlert);
        postedAlerts().clear();
        backup::tasks::MaintenancePauses pauses;
        pauses.afterCopyCountFile = 0;
        pauses.afterFilePage = 0;
        pauses.onPause = [this] {
            std::lock_guard<std::mutex> lock(pauseMutex_);
            requestsAtPause_.push_back(service->requests().size());
            if (cancelAtPause_ && requestsAtPause_.size() == cancelAtPause_)
                cancelTarget_->cancel();
        };
        backup::tasks::setMaintenancePauses(pauses);
    }

    ~MaintenanceTaskFixture() override { backup::tasks::setMaintenancePauses({}); }

    template <class T>
    boost::shared_ptr<T> makeTask() {
        return boost::make_shared<T>("maintenance-test", identity);
    }

    // Cancels the task at its nth pause.
    void cancelAtPause(std::size_t nth, boost::shared_ptr<Task> task) {
        cancelAtPause_ = nth;
        cancelTarget_ = std::move(task);
    }

    // The number of requests the double had seen at each pause.
    std::vector<std::size_t> requestsAtPauses() {
        std::lock_guard<std::mutex> lock(pauseMutex_);
        return requestsAtPause_;
    }

    void resetPauses() {
        std::lock_guard<std::mutex> lock(pauseMutex_);
        requestsAtPause_.clear();
    }

    Poco::Data::Session session() { return catalog->session(); }

    // A live plan wanting `copies` copies; its GUID.
    std::string addPlan(const std::string& name, int copies = 1) {
        const std::string plan = catalog->addPlan(name);
        setPlanColumn(plan, "replicationCntDesired", copies);
        return plan;
    }

    void setPlanColumn(const std::string& plan, const std::string& column, int value) {
        Poco::Data::Session s = session();
        s << "UPDATE BackupPlan SET " + column + " = ? WHERE backupPlanGUID = ?", Poco::Data::Keywords::bind(value),
            Poco::Data::Keywords::bind(plan), Poco::Data::Keywords::now;
    }

    int planColumn(const std::string& plan, const std::string& column) {
        Poco::Data::Session s = session();
        int value = -99;
        s << "SELECT " + column + " FROM BackupPlan WHERE backupPlanGUID = ?", Poco::Data::Keywords::into(value),
            Poco::Data::Keywords::bind(plan), Poco::Data::Keywords::now;
        return value;
    }

    // A file type with that replication delta; its id.
    int addFileType(const std::string& name, int delta) {
        Poco::Data::Session s = session();
        s << "INSERT INTO FileType(name, defaultVersionPolicyType, defaultVersionPolicyParams, replicationDelta) "
             "VALUES(?, 4, '', ?)",
            Poco::Data::Keywords::bind(name), Poco::Data::Keywords::bind(delta), Poco::Data::Keywords::now;
        int id = 0;
        s << "SELECT ID FROM FileType WHERE name = ?", Poco::Data::Keywords::into(id),
            Poco::Data::Keywords::bind(name), Poco::Data::Keywords::now;
        return id;
    }

    // A file of the plan with `versions` versions of `chunks` chunks each.
    data::FileInfo addFile(const std::string& plan, int versions = 1, int chunks = 1,
                           data::FileInfo::Types type = data::FileInfo::File, int fileTypeID = 0) {
        data::FileInfo file = catalog->addFile(plan, "/home/u/" + createRandomUuidString(), type);
        if (fileTypeID != 0) {
            Poco::Data::Session s = session();
            s << "UPDATE FileInfo SET fileTypeID = ? WHERE fileInfoGUID = ?", Poco::Data::Keywords::bind(fileTypeID),
                Poco::Data::Keywords::bind(file.fileInfoGUID), Poco::Data::Keywords::now;
        }
        for (int n = 0; n < versions; ++n)
            catalog->addVersion(file, Poco::DateTime(), data::StoredFileVersion::StatusStored, chunks);
        return file;
    }

    std::list<data::StoredFileVersion> versionsOf(const data::FileInfo& file) { return catalog->versions(file); }

    std::list<data::ChunkInfo> chunksOf(const data::StoredFileVersion& version) { return catalog->chunks(version); }

    std::string keyValue(const std::string& key) {
        Poco::Data::Session s = session();
        std::string value;
        data::KeyValueStore(&s).getValue(key, value, "");
        return value;
    }

    void setKeyValue(const std::string& key, const std::string& value) {
        Poco::Data::Session s = session();
        EXPECT_TRUE(data::KeyValueStore(&s).setValue(key, value, false));
    }

    // The keys of the alerts posted so far, in order; each is also stored in
    // the catalogs of the pool (where equal texts share one row).
    static std::vector<std::string>& postedAlerts() {
        static std::vector<std::string> keys;
        return keys;
    }

    // The keys of the alerts stored in the identity's catalog, sorted.
    std::vector<std::string> alertKeys() {
        Poco::Data::Session s = session();
        std::vector<data::AlertEntry> alerts;
        data::BackupAlertStore store(&s);
        EXPECT_TRUE(store.getAlerts(alerts)) << store.getLastError();
        std::vector<std::string> keys;
        for (const data::AlertEntry& alert : alerts)
            if (!alert.fromStorage)
                keys.push_back(alert.key);
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    void clearAlerts() {
        Poco::Data::Session s = session();
        s << "DELETE FROM AlertDate", Poco::Data::Keywords::now;
        s << "DELETE FROM AlertText", Poco::Data::Keywords::now;
    }

    void addDestination(const std::string& plan, const std::string& node) {
        Poco::Data::Session s = session();
        data::StorageDestinationStore store(&s);
        EXPECT_TRUE(store.addDestination({plan, node})) << store.getLastError();
    }

    std::vector<RecordedRequest> requestsTo(const std::string& prefix) {
        std::vector<RecordedRequest> found;
        for (const RecordedRequest& request : service->requests())
            if (request.path.rfind(prefix, 0) == 0)
                found.push_back(request);
        return found;
    }

    std::unique_ptr<IdentityCatalog> catalog;
    TraceCapture trace;
    InstalledJobControl jobs;

private:
    static bool recordAlert(const VaultRingID& pool, const std::string& link, const std::string& linkDescription,
                            const std::string& key, data::AlertType type, const std::string& message) {
        postedAlerts().push_back(key);
        return addVaultringAlert(pool, link, linkDescription, key, type, message);
    }

    std::mutex pauseMutex_;
    std::vector<std::size_t> requestsAtPause_;
    std::size_t cancelAtPause_ = 0;
    boost::shared_ptr<Task> cancelTarget_;
};

} // namespace zarv::test
