#pragma once

// Shared by the file monitor's benchmarks (header only): one process-wide
// setting with redirected folders and SQLite set up as the agent sets it up,
// new identities with an empty keyed catalog and one plan over a folder, and
// a plain lstat walk as the yardstick.

#include "CatalogTestProcess.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupPlanStore.h"
#include "datastore/FileSelectionRuleStore.h"
#include "datastore/VRIdentifierRegistry.h"
#include "platform/DirectoryListing.h"
#include "sqliteutils/SqlCipher.h"
#include "sqliteutils/SqliteConnector.h"
#include "utils/MachineIdentity.h"

#include <Poco/Data/SQLite/Connector.h>
#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace zarv::vrfm::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Entries below the folder, read the way a plain walk does (lstat each).
inline long walk(const std::string& folder) {
    std::vector<platform::DirectoryEntry> entries;
    platform::listDirectory(folder, entries);
    long files = 0;
    for (const auto& entry : entries) {
        const std::string path = folder + "/" + entry.name;
        struct stat status {};
        ::lstat(path.c_str(), &status);
        if (S_ISDIR(status.st_mode))
            files += walk(path);
        else
            ++files;
    }
    return files;
}

// Folders, SQLite as the agent sets it up, a running notification centre.
struct MonitorBenchSetting {
    MonitorBenchSetting() {
        sqlite3_config(SQLITE_CONFIG_URI, 1);
        Poco::Data::SQLite::Connector::enableSharedCache(true);
        data::registerPooledSqliteConnector();
        data::requireCodec();
        getMachineID(true);
        application.startNotifications(); // identities are announced when created
    }

    // A new identity with an empty keyed catalog and one plan over the folder.
    static VRIdentifier newIdentity(const std::string& folder) {
        const VRIdentifier identity = data::VRIdentifierRegistry::instance()->createUserDatabase(
            VaultRingID(createRandomUuidString()), UserID(createRandomUuidString()), "");
        Poco::Data::Session session = data::getBackupSession(identity);
        data::BackupPlan plan;
        plan.name = "bench";
        plan.replicationCntDesired = 1;
        plan.maxFileSize = 100;
        data::FileSelectionRule rule;
        rule.rule = folder;
        if (!data::BackupPlanStore(&session).addBackupPlan(plan) ||
            !data::FileSelectionRuleStore(&session).addFileSelectionRule(plan, rule))
            throw std::runtime_error("cannot make the plan");
        return identity;
    }

    static void forget(const VRIdentifier& identity) {
        data::VRIdentifierRegistry::instance()->removeVaultring(identity.vaultringID);
    }

    test::XdgEnvironment env;
    test::CatalogTestApplication application;
};

} // namespace zarv::vrfm::bench
