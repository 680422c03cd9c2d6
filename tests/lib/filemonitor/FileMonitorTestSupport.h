#pragma once

// Shared by the file monitor's tests (header only: every .cpp of this folder
// is a test program of its own): a private folder tree, a registered identity
// with a plan whose rules the test sets, and row lookups in its catalog.

#include "FileTreeBuilder.h"
#include "IdentityCatalog.h"
#include "MonitoredPlan.h"
#include "datastore/FileSelectionRuleStore.h"
#include "datastore/FileTypeSelectionRuleStore.h"
#include "datastore/FileTypeStore.h"

#include <Poco/Timestamp.h>
#include <boost/shared_ptr.hpp>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <fcntl.h>

namespace zarv::test {

// A private folder below the system's temporary folder, removed at the end.
class TemporaryTree {
public:
    TemporaryTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zarv-tree-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary folder");
        root_ = pattern;
    }
    ~TemporaryTree() {
        std::error_code ignored;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(root_, ignored);
    }
    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

private:
    std::string root_;
};

// Sets the entry's modification time to whole seconds since 1970.
inline void setModifiedSeconds(const std::string& path, long seconds, long nanoseconds = 0) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// An identity's catalog with one plan and its rules.
class PlanCatalog : public IdentityCatalog {
public:
    PlanCatalog() : planGUID(addPlan("plan " + createRandomUuidString())) {}

    void addRule(const std::string& rule, bool isExclude = false) {
        Poco::Data::Session s = session();
        data::BackupPlan plan;
        data::BackupPlanStore(&s).getBackupPlan(planGUID, plan);
        data::FileSelectionRule row;
        row.rule = rule;
        row.isExclude = isExclude;
        data::FileSelectionRuleStore store(&s);
        EXPECT_TRUE(store.addFileSelectionRule(plan, row)) << store.getLastError();
    }

    // A file-type rule naming the type with that extension; its id.
    int addTypeRule(const std::string& extension) {
        Poco::Data::Session s = session();
        std::vector<data::FileType> types;
        data::FileTypeStore(&s).getFileTypeForExtension(extension, types);
        EXPECT_FALSE(types.empty()) << extension;
        data::FileTypeSelectionRule rule;
        rule.backupPlanGUID = planGUID;
        rule.fileTypeID = types.empty() ? 0 : types.front().ID;
        EXPECT_TRUE(data::FileTypeSelectionRuleStore(&s).saveFileTypeSelectionRule(rule));
        return rule.fileTypeID;
    }

    void setFileTypeExcludeMode(bool excludeMode) {
        Poco::Data::Session s = session();
        data::BackupPlanStore store(&s);
        data::BackupPlan plan;
        store.getBackupPlan(planGUID, plan);
        plan.fileTypeExcludeMode = excludeMode;
        EXPECT_TRUE(store.updateBackupPlan(plan)) << store.getLastError();
    }

    // The monitor's model of the plan, loaded from the catalog.
    boost::shared_ptr<vrfm::BackupPlan> monitorPlan() { return loadMonitoredPlan(plans, identity, planGUID); }

    // The plan's row of that path; invalid when there is none.
    data::FileInfo row(const std::string& path) {
        Poco::Data::Session s = session();
        data::FileInfo info;
        data::FileInfoStore(&s).getFileInfo(path, planGUID, info);
        return info;
    }

    data::FileInfoStore::FileInfoList rows() {
        Poco::Data::Session s = session();
        data::FileInfoStore::FileInfoList list;
        data::FileInfoStore(&s).getFileInfosForPlan(planGUID, list);
        return list;
    }

    void setRowColumn(const std::string& path, const std::string& column, int value) {
        Poco::Data::Session s = session();
        s << "UPDATE FileInfo SET " + column + " = ? WHERE sourcePath = ? AND backupPlanGUID = ?",
            Poco::Data::Keywords::bind(value), Poco::Data::Keywords::bind(path), Poco::Data::Keywords::bind(planGUID),
            Poco::Data::Keywords::now;
    }

    std::string planGUID;
    vrfm::BackupPlanList plans;
};

} // namespace zarv::test
