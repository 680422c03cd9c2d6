#pragma once

// One process-wide setting for the catalog tests: redirected folders, hives
// and protection key, this machine's id, SQLite set up as the agent sets it up
// (URI file names, shared cache, the codec), and a running application whose
// notification subsystem holds the backup notification centre.

#include "AgentSqliteSetUp.h"
#include "XdgEnvironment.h"
#include "utils/Identifiers.h"
#include "utils/MachineIdentity.h"
#include "utils/NotificationCenter.h"

#include <Poco/Util/Application.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarv::test {

// Set in the environment of a child test process that works in its parent's folders.
inline const char* const kInheritFoldersVariable = "ZARV_TEST_INHERIT_FOLDERS";

class CatalogTestApplication : public Poco::Util::Application {
public:
    CatalogTestApplication() { addSubsystem(new backup::NotificationSubsystem); }

    void startNotifications() { getSubsystem<backup::NotificationSubsystem>().initialize(*this); }
    void stopNotifications() { getSubsystem<backup::NotificationSubsystem>().uninitialize(); }
};

class CatalogTestProcess : public ::testing::Environment {
public:
    void SetUp() override {
        if (!std::getenv(kInheritFoldersVariable)) {
            folders = std::make_unique<XdgEnvironment>();
        }
        setUpSqliteAsTheAgentDoes();
        getMachineID(true);
        application = std::make_unique<CatalogTestApplication>();
        application->startNotifications();
    }

    static std::unique_ptr<XdgEnvironment> folders;
    static std::unique_ptr<CatalogTestApplication> application;
};

inline std::unique_ptr<XdgEnvironment> CatalogTestProcess::folders;
inline std::unique_ptr<CatalogTestApplication> CatalogTestProcess::application;

inline ::testing::Environment* const catalogTestProcess =
    ::testing::AddGlobalTestEnvironment(new CatalogTestProcess);

// Records the identities that the backup centre's identity signals carry.
class IdentitySignals {
public:
    IdentitySignals() {
        auto center = getBackupNotificationCenter();
        connections_.push_back(center->vaultringAdded.connect([this](const VRIdentifier& i) { record(added, i); }));
        connections_.push_back(
            center->vaultringRemoved.connect([this](const VRIdentifier& i) { record(removed, i); }));
        connections_.push_back(center->databaseDirty.connect([this](const VRIdentifier& i) { record(dirty, i); }));
    }
    ~IdentitySignals() {
        for (auto& connection : connections_) {
            connection.disconnect();
        }
    }

    std::vector<VRIdentifier> added;
    std::vector<VRIdentifier> removed;
    std::vector<VRIdentifier> dirty;

private:
    void record(std::vector<VRIdentifier>& list, const VRIdentifier& identity) {
        std::lock_guard<std::mutex> lock(mutex_);
        list.push_back(identity);
    }

    std::mutex mutex_;
    std::vector<boost::signals2::connection> connections_;
};

inline VaultRingID newVaultRingID() { return VaultRingID(createRandomUuidString()); }

// A database file of the running test's own in the redirected folder.
inline std::string testDatabasePath() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return CatalogTestProcess::folders->root() + "/" + test->test_suite_name() + "." + test->name() + ".db";
}

} // namespace zarv::test
