#pragma once

// A local identity ready for backups (header only: the test links the
// datastore library and the storage-service double): its pool at the
// storage-service double, its catalog, optionally a user key in the secret
// store, plans with selection rules and storage destinations, file rows
// describing files on disk, and backup jobs made from them.

#include "FileCatalogFixture.h"
#include "IdentityCatalog.h"

#include "datastore/BackupJobStore.h"
#include "datastore/EventLogStore.h"
#include "datastore/FileSelectionRuleStore.h"
#include "datastore/StorageDestinationStore.h"
#include "utils/SecretStore.h"

#include <algorithm>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace zarv::test {

class BackupCatalogSeeder : public PoolAtService {
public:
    struct PlanSettings {
        std::string name = "P";
        int maxFileSizeMiB = 100;
        data::BackupPlan::SharingPolicy encryptionType = data::BackupPlan::kPoolKey;
        int copies = 1;
        std::vector<std::string> includeRules;     // selection rules, in order
        std::vector<std::string> storageNodeGUIDs; // storage destinations, in order
        int versionPolicyType = 4;
        std::string versionPolicyParams;

        static PlanSettings named(const std::string& name, int maxFileSizeMiB = 100,
                                  data::BackupPlan::SharingPolicy encryptionType = data::BackupPlan::kPoolKey) {
            PlanSettings settings;
            settings.name = name;
            settings.maxFileSizeMiB = maxFileSizeMiB;
            settings.encryptionType = encryptionType;
            return settings;
        }
    };

    using PoolAtService::identity;
    using PoolAtService::service;

    BackupCatalogSeeder() {
        startService();
        catalog = std::make_unique<IdentityCatalog>(identity.vaultringID, identity.userID);
        identity = catalog->identity;
    }

    // A local identity of a pool at a storage service outside this process
    // (no in-process double: `service` stays empty).
    explicit BackupCatalogSeeder(const VaultRingID& pool) {
        catalog = std::make_unique<IdentityCatalog>(pool, newUserID());
        identity = catalog->identity;
    }

    Poco::Data::Session session() const { return catalog->session(); }

    // The pool key as the double hands it out.
    std::vector<unsigned char> poolKey() const { return service->pool(identity.vaultringID)->key; }

    // The user's own key (encryption type 1) in the secret store.
    void storeUserKey(const std::vector<unsigned char>& key) const {
        EXPECT_TRUE(setUserSecret(identity.vaultringID, identity.userID, key));
    }

    // A live plan; its GUID.
    std::string addPlan(const PlanSettings& settings) {
        data::BackupPlan plan;
        plan.name = settings.name;
        plan.replicationCntDesired = settings.copies;
        plan.maxFileSize = settings.maxFileSizeMiB;
        plan.sharingPolicy = settings.encryptionType;
        plan.versionPolicyType = settings.versionPolicyType;
        plan.versionPolicyParams = settings.versionPolicyParams;
        const std::string planGUID = catalog->addPlan(plan);
        plan = catalog->plan(planGUID);
        Poco::Data::Session s = session();
        data::FileSelectionRuleStore rules(&s);
        for (const std::string& text : settings.includeRules) {
            data::FileSelectionRule rule;
            rule.backupPlanGUID = planGUID;
            rule.rule = text;
            EXPECT_TRUE(rules.addFileSelectionRule(plan, rule)) << rules.getLastError();
        }
        data::StorageDestinationStore destinations(&s);
        for (const std::string& node : settings.storageNodeGUIDs)
            EXPECT_TRUE(destinations.addDestination({planGUID, node})) << destinations.getLastError();
        return planGUID;
    }

    // A monitored, changed file row of the plan for what is at `path` now
    // (size, mode and type from lstat: a link is a link row; a missing path a
    // file row of size 0), with a new random GUID unless one is given.
    data::FileInfo addFile(const std::string& planGUID, const std::string& path, const std::string& fileInfoGUID = {}) {
        struct stat info {};
        const bool exists = ::lstat(path.c_str(), &info) == 0;
        data::FileInfo file = catalog->addFile(
            planGUID, path, exists && S_ISLNK(info.st_mode) ? data::FileInfo::SymbolicLink : data::FileInfo::File,
            fileInfoGUID);
        file.hasChanged = true;
        file.isMonitored = true;
        file.latestFileSize = exists ? info.st_size : 0;
        file.permissions = exists ? (info.st_mode & 0xFFFF) : 0;
        save(file);
        return file;
    }

    // Rows for everything at and below path, as the file monitor records it:
    // folders with their children linked, names cut at '/' only, modes and
    // modified times (seconds) as on disk. The row of path itself.
    data::FileInfo addTree(const std::string& planGUID, const std::string& path, const std::string& parent = "") {
        struct stat info {};
        EXPECT_EQ(0, ::lstat(path.c_str(), &info)) << path;
        data::FileInfo row = S_ISDIR(info.st_mode) ? catalog->addFile(planGUID, path, data::FileInfo::Folder)
                                                   : addFile(planGUID, path);
        row.parentFileInfoGUID = parent;
        row.name = path.substr(path.rfind('/') + 1);
        row.permissions = info.st_mode & 0xFFFF;
        row.lastModifiedDate = Poco::DateTime(Poco::Timestamp::fromEpochTime(info.st_mtim.tv_sec));
        save(row);
        if (S_ISDIR(info.st_mode)) {
            std::vector<std::string> children;
            for (const auto& entry : std::filesystem::directory_iterator(path))
                children.push_back(entry.path().string());
            std::sort(children.begin(), children.end());
            for (const std::string& child : children)
                addTree(planGUID, child, row.fileInfoGUID);
        }
        return reread(row);
    }

    void save(const data::FileInfo& file) {
        Poco::Data::Session s = session();
        data::FileInfoStore store(&s);
        EXPECT_TRUE(store.setFileInfo(file)) << store.getLastError();
    }

    data::FileInfo reread(const data::FileInfo& file) const {
        Poco::Data::Session s = session();
        data::FileInfo read;
        data::FileInfoStore(&s).getFileInfo(file.fileInfoGUID, read);
        return read;
    }

    // A new job of the plan over its changed files (earlier jobs go).
    data::BackupJob createJob(const std::string& planGUID) {
        Poco::Data::Session s = session();
        data::BackupJobStore store(&s);
        data::BackupJob job;
        job.backupPlanGUID = planGUID;
        EXPECT_TRUE(store.createJob(planGUID, job)) << store.getLastError();
        return job;
    }

    std::list<data::BackupJobFile> jobFiles(const data::BackupJob& job) const {
        Poco::Data::Session s = session();
        std::list<data::BackupJobFile> files;
        data::BackupJobStore(&s).getJobFiles(job, files);
        return files;
    }

    // The texts of the identity's event log, oldest first.
    std::vector<std::string> events() const {
        Poco::Data::Session s = session();
        std::vector<data::EventLogEntry> rows;
        data::EventLogStore(&s).getEvents(rows);
        std::vector<std::string> texts;
        for (const auto& row : rows)
            texts.push_back(row.getText());
        return texts;
    }

    bool hasEvent(const std::string& text) const {
        const auto all = events();
        return std::find(all.begin(), all.end(), text) != all.end();
    }

    int count(const std::string& table) const {
        Poco::Data::Session s = session();
        int rows = 0;
        s << "SELECT COUNT(*) FROM " + table, Poco::Data::Keywords::into(rows), Poco::Data::Keywords::now;
        return rows;
    }

    std::unique_ptr<IdentityCatalog> catalog;
};

} // namespace zarv::test
