#pragma once

// A started status manager on the process's backup centre, with catalogs made
// per test (header only: every .cpp of these folders is a test program).

#include "CatalogTestProcess.h"
#include "IdentityCatalog.h"
#include "fileprocessor/StatusManager.h"

#include <boost/make_shared.hpp>

#include <chrono>

namespace zarv::test {

class StatusManagerTest : public ::testing::Test {
protected:
    explicit StatusManagerTest(std::chrono::milliseconds pollLimit = std::chrono::milliseconds(300))
        : manager(boost::make_shared<backup::StatusManager>(pollLimit)) {
        manager->start();
    }
    ~StatusManagerTest() override { manager->stop(); }

    static backup::NotificationCenter& centre() { return *getBackupNotificationCenter(); }

    static backup::BackupJobStatus report(const std::string& planGUID, std::int32_t status) {
        backup::BackupJobStatus record;
        record.backupPlanGUID = planGUID;
        record.status = status;
        return record;
    }

    // A poll at version 0: the full document for the identities, and its version.
    std::uint32_t poll(const std::list<VRIdentifier>& identities, backup::StatusDocument& document) {
        return manager->getStatus(0, identities, document);
    }

    boost::shared_ptr<backup::StatusManager> manager;
};

} // namespace zarv::test
