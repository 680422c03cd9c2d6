/*
 * Runs the monitor's folder reconciliation on a real temporary tree and reads the resulting rows
 * back from the catalog. A case shapes the tree, reconciles, changes something on disk and
 * reconciles again, clearing the change marks in between so that a later mark can only come from
 * the later pass. Most passes load the plan anew; cases about state kept in the plan, such as
 * folders left for a retry, hold on to one plan object. Further cases cover batched full scans,
 * folders read ahead of the walk, paths that change their type, and failures.
 */
#include "FileMonitorTestSupport.h"
#include "FullDataFolder.h"
#include "TraceCapture.h"
#include "WithoutDacOverride.h"
#include "datastore/BackupDatabaseState.h"
#include "filemetadata/FileMetadata.h"
#include "utils/Folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zarv::test {
namespace {

// Members are initialized in the order they are declared, so tree must stay above files and data,
// which are built from it. The plan is declared last and is released before the catalog it was
// loaded from.
class FolderReconciliationTest : public ::testing::Test {
protected:
    // The rule names the folder without a trailing slash, while rows of folders are stored with
    // one. Cases therefore look up data + "/" for the folder itself.
    FolderReconciliationTest() : files(tree.root()), data(tree.path("data")) {
        files.folder("data");
        catalog.addRule(data);
    }

    // Reconciles the folder for the plan as loaded now.
    bool process(const std::string& folder, bool recurse = false) {
        // Loading anew picks up rules added since the last pass, but it also discards what the
        // former plan object had noted, including its unrecorded folders.
        plan = catalog.monitorPlan();
        return plan->processFolder(folder, catalog.identity, recurse);
    }

    // Clears the marks in all rows, not just those below one folder.
    void clearChanged() {
        Poco::Data::Session s = catalog.session();
        s << "UPDATE FileInfo SET hasChanged = 0", Poco::Data::Keywords::now;
    }

    // As a job leaves the rows: every entry has a version and none is marked.
    void afterAJob() {
        // MAX leaves higher version counts alone. The count matters for later passes: a vanished
        // file with a version keeps its row and is marked, while one without loses it.
        Poco::Data::Session s = catalog.session();
        s << "UPDATE FileInfo SET hasChanged = 0, numVersions = MAX(numVersions, 1)", Poco::Data::Keywords::now;
    }

    // Status 1 stands for present and 2 for gone. Folder paths need their trailing slash, or the
    // lookup finds a file or link of the same name.
    void expectRow(const std::string& path, data::FileInfo::Types type, int status, bool hasChanged) {
        const data::FileInfo row = catalog.row(path);
        ASSERT_TRUE(row.isValid()) << path;
        EXPECT_EQ(row.type, type) << path;
        EXPECT_EQ(row.status, status) << path;
        EXPECT_EQ(row.hasChanged, hasChanged) << path;
    }

    // rfind with position 0 can match only at the start, so this tests for a prefix.
    void expectNoRowBelow(const std::string& folder) {
        for (const auto& row : catalog.rows())
            EXPECT_NE(row.sourcePath.rfind(folder, 0), 0u) << row.sourcePath;
    }

    RunningMonitor running;
    TemporaryTree tree;
    FileTreeBuilder files;
    const std::string data;
    PlanCatalog catalog;
    boost::shared_ptr<vrfm::BackupPlan> plan;
};

TEST_F(FolderReconciliationTest, NewEntriesGetRowsUpToTheRoot) {
    files.file("data/a.doc", std::string(1234, 'a'));
    files.folder("data/sub");
    files.file("data/with space \\ und ü.txt", "x");
    files.fifo("data/pipe");
    ASSERT_TRUE(process(data));

    const data::FileInfo folder = catalog.row(data + "/");
    ASSERT_TRUE(folder.isValid());
    const data::FileInfo file = catalog.row(data + "/a.doc");
    ASSERT_TRUE(file.isValid());
    EXPECT_EQ(file.type, data::FileInfo::File);
    EXPECT_EQ(file.status, 1);
    EXPECT_TRUE(file.hasChanged);
    EXPECT_TRUE(file.isMonitored);
    EXPECT_EQ(file.latestFileSize, 1234);
    EXPECT_EQ(file.name, "a.doc");
    EXPECT_NE(file.fileTypeID, 0) << "the built-in type of doc";
    // A new file has no version yet, whereas the new folders here start with 1.
    EXPECT_EQ(file.numVersions, 0);
    EXPECT_EQ(file.parentFileInfoGUID, folder.fileInfoGUID);
    struct stat status {};
    ::stat((data + "/a.doc").c_str(), &status);
    // The stored value holds the whole mode including the file type bits, not just the permission
    // bits.
    EXPECT_EQ(file.permissions, status.st_mode & 0xFFFF);
    EXPECT_EQ(file.lastModifiedDate.timestamp().epochTime(), status.st_mtim.tv_sec);
    EXPECT_EQ(file.lastStatusChangeDate.timestamp().epochTime(), 0);
    EXPECT_EQ(file.shortName, "");

    const data::FileInfo sub = catalog.row(data + "/sub/");
    EXPECT_EQ(sub.type, data::FileInfo::Folder);
    EXPECT_EQ(sub.numVersions, 1);
    EXPECT_EQ(sub.latestFileSize, 0);
    EXPECT_EQ(sub.fileTypeID, 0);
    EXPECT_EQ(catalog.row(data + "/with space \\ und ü.txt").name, "with space \\ und ü.txt");
    EXPECT_FALSE(catalog.row(data + "/pipe").isValid()) << "a FIFO holds nothing to back up";

    // Every missing ancestor, up to the root, which has an empty name and no parent.
    std::string child = data + "/";
    // Climbs one level per turn. From /tmp/t/data it visits /tmp/t/, then /tmp/, and then the name
    // is empty, which stands for "/" and ends the loop. Each turn compares the parent id of the
    // level below with the row just found.
    std::string ancestor = data;
    for (;;) {
        removeFileName(ancestor);
        const std::string ancestorPath = ancestor.empty() ? "/" : ancestor + "/";
        const data::FileInfo parent = catalog.row(ancestorPath);
        ASSERT_TRUE(parent.isValid()) << ancestorPath;
        EXPECT_EQ(catalog.row(child).parentFileInfoGUID, parent.fileInfoGUID) << child;
        EXPECT_EQ(parent.numVersions, 1);
        if (ancestor.empty()) {
            EXPECT_EQ(parent.name, "");
            EXPECT_EQ(parent.parentFileInfoGUID, "");
            break;
        }
        child = ancestorPath;
    }
}

// A new file takes the type its extension has when its folder is reconciled,
// also for a plan that reconciled the folder before the types changed.
TEST_F(FolderReconciliationTest, ANewFileTakesTheTypeItsExtensionHasNow) {
    files.file("data/a.xyz", "a");
    // This plan object is kept for both passes. Loading it again, as process does, would hide
    // types remembered from the first pass.
    plan = catalog.monitorPlan();
    ASSERT_TRUE(plan->processFolder(data, catalog.identity, false));
    EXPECT_EQ(catalog.row(data + "/a.xyz").fileTypeID, 0) << "no type has the extension";

    data::FileType documents;
    {
        Poco::Data::Session s = catalog.session();
        std::vector<data::FileType> types;
        ASSERT_TRUE(data::FileTypeStore(&s).getFileTypeForExtension("doc", types));
        ASSERT_FALSE(types.empty());
        documents = types.front();
        // Gives the extension to an existing type, so the second file must get that type's id
        // while the first was recorded without one.
        ASSERT_TRUE(data::FileTypeStore(&s).setExtensionsForFileTypeName(documents.name, "xyz"));
    }
    files.file("data/b.xyz", "b");
    ASSERT_TRUE(plan->processFolder(data, catalog.identity, false));
    EXPECT_EQ(catalog.row(data + "/b.xyz").fileTypeID, documents.ID);
}

TEST_F(FolderReconciliationTest, RulesTypesAndTheAgentsOwnFilesDecideWhatGetsARow) {
    catalog.addTypeRule("mp3");
    // In exclude mode the type rule turns into a rejection, here of mp3 files. The folder named
    // folder.mp3 shows that it applies to files only.
    catalog.setFileTypeExcludeMode(true);
    catalog.addRule(data + "/skip", true);
    for (const char* name : {"x.tessdb", "x.tessdb-wal", "x.tessdb-shm", "x.TESSDB", "b.mp3", "a.doc"})
        files.file(std::string("data/") + name, "x");
    files.folder("data/x.tessdb-folder/x.tessdb");
    files.folder("data/folder.mp3");
    files.folder("data/skip");
    ASSERT_TRUE(process(data));
    // The pass over data does not descend, so the folder inside x.tessdb-folder needs a pass of
    // its own.
    ASSERT_TRUE(process(data + "/x.tessdb-folder"));

    EXPECT_TRUE(catalog.row(data + "/a.doc").isValid());
    EXPECT_TRUE(catalog.row(data + "/x.TESSDB").isValid()) << "case-sensitive";
    EXPECT_TRUE(catalog.row(data + "/x.tessdb-folder/x.tessdb/").isValid()) << "a folder is no database";
    EXPECT_TRUE(catalog.row(data + "/folder.mp3/").isValid()) << "folders are never rejected by type";
    for (const char* name : {"x.tessdb", "x.tessdb-wal", "x.tessdb-shm", "b.mp3", "skip/"})
        EXPECT_FALSE(catalog.row(data + "/" + name).isValid()) << name;
}

TEST_F(FolderReconciliationTest, ChangesAreRecordedInWholeSecondsAndByMode) {
    const std::string a = files.file("data/a.txt", "a");
    files.folder("data/sub");
    setModifiedSeconds(a, 1700000000, 100);
    ASSERT_TRUE(process(data));
    clearChanged();

    // From 100 ns to 0.9 s within the same second: only a comparison of whole seconds finds these
    // equal.
    setModifiedSeconds(a, 1700000000, 900000000); // the same second
    ::chmod((data + "/sub").c_str(), 0700);
    ASSERT_TRUE(process(data + "/sub")) << "the processed folder's own mode is not looked at";
    EXPECT_FALSE(catalog.row(data + "/sub/").hasChanged);
    ASSERT_TRUE(process(data));
    EXPECT_FALSE(catalog.row(a).hasChanged);
    EXPECT_TRUE(catalog.row(data + "/sub/").hasChanged) << "as a child of data, its mode changed";
    clearChanged();

    setModifiedSeconds(a, 1700000001);
    files.file("data/a.txt", "longer");
    // Writing the content moved the modification time to now, so it is set again to a known second
    // after the write.
    setModifiedSeconds(a, 1700000001);
    ASSERT_TRUE(process(data));
    data::FileInfo row = catalog.row(a);
    EXPECT_TRUE(row.hasChanged);
    EXPECT_EQ(row.lastModifiedDate.timestamp().epochTime(), 1700000001);
    EXPECT_EQ(row.latestFileSize, 6);
    clearChanged();

    ::chmod(a.c_str(), 0600);
    ASSERT_TRUE(process(data));
    row = catalog.row(a);
    EXPECT_TRUE(row.hasChanged);
    EXPECT_EQ(row.permissions, S_IFREG | 0600);
}

// New content with the old time kept (as copies that keep times leave it).
TEST_F(FolderReconciliationTest, AFileOfAnotherSizeIsChangedWhateverItsTimes) {
    const std::string small = files.file("data/small.txt", "a");
    const std::string big = files.file("data/big.bin", "");
    // 3221225472 bytes, above the signed 32-bit maximum of 2147483647, so a narrowed size would
    // not compare equal to the real one.
    constexpr std::int64_t kBigSize = 3LL << 30; // past what 32 bits hold
    // Extends the empty file without writing data, so no content of that size has to be produced.
    ASSERT_EQ(::truncate(big.c_str(), kBigSize), 0);
    for (const std::string& path : {small, big})
        setModifiedSeconds(path, 1700000000);
    ASSERT_TRUE(process(data));
    EXPECT_EQ(catalog.row(big).latestFileSize, kBigSize);
    clearChanged();

    ASSERT_TRUE(process(data));
    EXPECT_FALSE(catalog.row(big).hasChanged) << "an unchanged big file is no change";
    EXPECT_FALSE(catalog.row(small).hasChanged);

    files.file("data/small.txt", "rewritten");
    // With the old time restored, the size going from 1 to 9 bytes is the only difference left for
    // the pass to notice.
    setModifiedSeconds(small, 1700000000);
    ASSERT_TRUE(process(data));
    const data::FileInfo row = catalog.row(small);
    EXPECT_TRUE(row.hasChanged);
    EXPECT_EQ(row.latestFileSize, 9);
    EXPECT_FALSE(catalog.row(big).hasChanged);
}

TEST_F(FolderReconciliationTest, AnUnreadableFileIsNotChangedByItsSize) {
    // Where permission modes do not bind this process, the file would be readable and the case
    // would prove nothing. It is then run again without that privilege, and this run only passes
    // on the result.
    if (!modesBind()) {
        EXPECT_TRUE(runCurrentCaseWithoutDacOverride());
        return;
    }
    const std::string locked = files.file("data/locked.txt", "some content");
    ::chmod(locked.c_str(), 0200);
    ASSERT_TRUE(process(data));
    // The file really holds 12 bytes. Comparing those with the stored 0 would find a difference on
    // each pass, so an unreadable file's size must not count as a change.
    EXPECT_EQ(catalog.row(locked).latestFileSize, 0) << "unreadable: its size is not known";
    clearChanged();
    ASSERT_TRUE(process(data));
    EXPECT_FALSE(catalog.row(locked).hasChanged) << "a rescan marks it again and again otherwise";
    ::chmod(locked.c_str(), 0600);
}

// The getters read microseconds; the catalog keeps whole seconds and is
// compared in them, so a quarter second above the stored second is no change.
TEST_F(FolderReconciliationTest, AQuarterSecondAboveTheStoredSecondIsNoChange) {
    const std::string file = files.file("data/a.txt", "a");
    const std::string link = files.link("data/l", "a.txt");
    const std::time_t x = 1700000000;
    for (const std::string& path : {file, link})
        setModifiedSeconds(path, x);
    ASSERT_TRUE(process(data));
    ASSERT_TRUE(process(data)); // a new link's row takes the link's own time here
    clearChanged();

    for (const std::string& path : {file, link})
        setModifiedSeconds(path, x, 250000000);
    // Shows that the quarter second did reach the disk and the getters. The unchanged rows below
    // are thus due to the comparison, not to a time that was never set.
    EXPECT_EQ(Poco::Timestamp(x * 1000000 + 250000), vrfm::getFileModifiedTime(file));
    EXPECT_EQ(Poco::Timestamp(x * 1000000 + 250000), vrfm::getLinkModifiedTime(link));
    ASSERT_TRUE(process(data));
    for (const std::string& path : {file, link}) {
        const data::FileInfo row = catalog.row(path);
        EXPECT_FALSE(row.hasChanged) << path;
        // The stored time stays at the full second and does not take over the fraction.
        EXPECT_EQ(Poco::Timestamp(x * 1000000), row.lastModifiedDate.timestamp()) << path;
    }
}

TEST_F(FolderReconciliationTest, VanishedEntriesAreMarkedOrRemovedOnceAndComeBack) {
    files.file("data/kept.txt", "k");
    files.file("data/dropped.txt", "d");
    files.file("data/dir/kept.txt", "k");
    files.file("data/dir/dropped.txt", "d");
    files.file("data/empty/dropped.txt", "d");
    ASSERT_TRUE(process(data));
    ASSERT_TRUE(process(data + "/dir"));
    ASSERT_TRUE(process(data + "/empty"));
    // Only these two files get a version. The dropped ones keep 0, which decides below who is
    // marked and who is removed.
    for (const char* versioned : {"kept.txt", "dir/kept.txt"})
        catalog.setRowColumn(data + "/" + versioned, "numVersions", 1);
    clearChanged();

    std::filesystem::remove(data + "/kept.txt");
    std::filesystem::remove(data + "/dropped.txt");
    std::filesystem::remove_all(data + "/dir");
    std::filesystem::remove_all(data + "/empty");
    // One pass over data, without recursion, also settles the rows below the folders that
    // vanished.
    ASSERT_TRUE(process(data));
    // The fate of a folder depends on what it held: dir/ stays because a file with a version is
    // below it, while empty/ goes together with its only file.
    for (const char* marked : {"kept.txt", "dir/", "dir/kept.txt"}) {
        const data::FileInfo row = catalog.row(data + "/" + marked);
        EXPECT_EQ(row.status, 2) << marked;
        EXPECT_TRUE(row.hasChanged) << marked;
    }
    for (const char* removed : {"dropped.txt", "dir/dropped.txt", "empty/", "empty/dropped.txt"})
        EXPECT_FALSE(catalog.row(data + "/" + removed).isValid()) << removed;

    // Still missing: no second deletion is recorded.
    clearChanged();
    // The row already has status 2, so the pass must leave the cleared mark alone; otherwise each
    // pass would report the same deletion again.
    ASSERT_TRUE(process(data));
    EXPECT_EQ(catalog.row(data + "/kept.txt").status, 2);
    EXPECT_FALSE(catalog.row(data + "/kept.txt").hasChanged);

    // Back again: present, and to be looked at.
    files.file("data/kept.txt", "again");
    ASSERT_TRUE(process(data));
    EXPECT_EQ(catalog.row(data + "/kept.txt").status, 1);
    EXPECT_TRUE(catalog.row(data + "/kept.txt").hasChanged);
}

TEST_F(FolderReconciliationTest, LinksRecursionAndFailures) {
    TraceCapture trace;
    files.link("data/link", "/nowhere");
    files.file("data/new/deep/x.txt", "x");
    // Taken after the link was made. The row keeps no fraction of a second, so both sides are
    // compared in whole seconds.
    const Poco::Timestamp before;
    ASSERT_TRUE(process(data));
    const data::FileInfo link = catalog.row(data + "/link");
    EXPECT_EQ(link.type, data::FileInfo::SymbolicLink);
    EXPECT_GE(link.lastModifiedDate.timestamp().epochTime(), before.epochTime());
    EXPECT_GE(link.lastStatusChangeDate.timestamp().epochTime(), before.epochTime());
    EXPECT_FALSE(catalog.row(data + "/new/deep/").isValid()) << "not descended without recurse";

    ASSERT_TRUE(process(data + "/new", true));
    EXPECT_TRUE(catalog.row(data + "/new/deep/x.txt").isValid());

    EXPECT_FALSE(process(tree.path("missing")));
    EXPECT_TRUE(trace.contains("BackupPlan::processFolderImpl, can't find file " + tree.path("missing") + "/"));

    files.file("data/later.txt", "x");
    // Clears the flag that a walk looks at. The pass then returns false and must not record the
    // file added just before.
    vrfm::setFileMonitorRunning(false);
    EXPECT_FALSE(process(data));
    EXPECT_TRUE(trace.contains("BackupPlan::processFolderImpl noticed abort flag, bailing"));
    EXPECT_FALSE(catalog.row(data + "/later.txt").isValid());
}

// A new folder whose own row cannot be written is not walked (its walk would
// meet it again without a row): the failure is logged once and the folder
// is left to the retry, which records it with everything below it.
TEST_F(FolderReconciliationTest, ANewFolderWhoseRowFailsEndsItsWalkAndTheRetryRecordsIt) {
    // Gives data and its ancestors their rows before the trigger exists, so only the new folder's
    // insert can fail.
    ASSERT_TRUE(process(data));
    std::vector<std::string> below = {data + "/new/", data + "/new/deeper/", data + "/new/deeper/g.txt"};
    for (int i = 0; i < 20; ++i)
        below.push_back(files.file("data/new/f" + std::to_string(i) + ".txt", "x"));
    files.file("data/new/deeper/g.txt", "y");
    files.file("data/beside.txt", "z");
    Poco::Data::Session s = catalog.session();
    // The trigger aborts just the insert of a row named 'new', with the text of a full disk. Other
    // inserts still work, which lets the case tell a failed folder from a failed pass.
    s << "CREATE TRIGGER refuseNewFolder BEFORE INSERT ON FileInfo WHEN NEW.name = 'new' "
         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
        Poco::Data::Keywords::now;
    TraceCapture trace;
    // The pass itself succeeds: one folder that cannot be recorded does not fail the folder around
    // it.
    EXPECT_TRUE(process(data, true));
    EXPECT_EQ(trace.countStartingWith("BackupPlan: createFileInfo failed for " + data + "/new/"), 1u);
    expectNoRowBelow(data + "/new/");
    EXPECT_TRUE(catalog.row(data + "/beside.txt").isValid()) << "the rest of the folder is recorded";

    s << "DROP TRIGGER refuseNewFolder", Poco::Data::Keywords::now;
    // The note is held by the plan object, so the retry must use the same plan. Taking the folders
    // hands the list over, and the plan would have to note them again if the retry failed.
    const std::vector<std::string> noted = plan->unrecorded().takeFolders();
    ASSERT_EQ(noted, std::vector<std::string>{data + "/new/"});
    // Returns how many folders were reconciled. The recursive retry also records the nested folder
    // and its file, though only the topmost folder was noted.
    EXPECT_EQ(plan->processFolders(noted, catalog.identity, true), 1u);
    for (const std::string& path : below)
        EXPECT_TRUE(catalog.row(path).isValid()) << path;
    EXPECT_TRUE(plan->unrecorded().empty());
}

// A full scan's folders go to the catalog in batches: one whose commit fails
// leaves no row behind, and the next scan records the whole tree.
TEST_F(FolderReconciliationTest, AFullScanWhoseBatchCannotCommitLeavesNothingAndTheNextScanRecordsTheTree) {
    // The list grows to 73 paths: data itself, and for each of the 12 folders the folder, its sub
    // and 4 files.
    std::vector<std::string> expected = {data + "/"};
    for (int f = 0; f < 12; ++f) {
        const std::string folder = "data/f" + std::to_string(f);
        expected.push_back(tree.path(folder + "/"));
        expected.push_back(tree.path(folder + "/sub/"));
        for (int i = 0; i < 4; ++i) {
            files.file(folder + "/sub/file" + std::to_string(i) + ".txt", "x");
            expected.push_back(tree.path(folder + "/sub/file" + std::to_string(i) + ".txt"));
        }
    }
    plan = catalog.monitorPlan();
    const auto scan = [&] { plan->includeRules().fileScan(plan->excludeRules(), *plan, catalog.identity); };
    {
        TraceCapture trace;
        BudgetedDataFolder disk;
        // Leaves the data folder no room to grow, so the scan's batch fails when it is committed.
        // The room is given back before any row is read.
        disk.leave(0);
        scan();
        disk.free();
        EXPECT_TRUE(trace.contains("commit of a scan batch failed, the walk stops"));
    }
    // Not even the ancestors' rows remain: what belonged to the failed batch is gone as a whole.
    EXPECT_TRUE(catalog.rows().empty());
    // The whole tree is noted by its root instead of folder by folder, because no part of it was
    // recorded. Taking it also empties the note before the next scan.
    EXPECT_EQ(plan->unrecorded().takeTrees(), std::vector<std::string>{data + "/"}) << "walked again on the retry";

    scan();
    std::vector<std::string> recorded;
    std::map<std::string, std::string> folderOfGUID;
    const auto rows = catalog.rows();
    for (const auto& row : rows) {
        // Ancestors above data get rows too but are not in the expected list. They are left out
        // here and kept in the id map, where the parent check needs them.
        if (row.sourcePath.rfind(data + "/", 0) == 0)
            recorded.push_back(row.sourcePath);
        folderOfGUID[row.fileInfoGUID] = row.sourcePath;
    }
    std::sort(recorded.begin(), recorded.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recorded, expected);
    // Gives the folder that holds an entry, with its slash. Both "/a/b/" and "/a/b" give "/a/";
    // without removing the last slash first, a folder would be its own parent.
    const auto folderHolding = [](std::string path) {
        if (path.back() == '/')
            path.pop_back();
        return path.substr(0, path.rfind('/') + 1);
    };
    // Ids are handed out while rows wait in a batch, so this checks that each child's parent id
    // belongs to the row of the folder really holding it. The root has no parent and is left out.
    for (const auto& row : rows)
        if (row.sourcePath != "/")
            EXPECT_EQ(folderOfGUID[row.parentFileInfoGUID], folderHolding(row.sourcePath)) << row.sourcePath;
}

TEST_F(FolderReconciliationTest, AFullScanHandsOutItsNewIdsInAscendingOrderAcrossFolders) {
    for (int f = 0; f < 8; ++f)
        for (int i = 0; i < 8; ++i)
            files.file("data/f" + std::to_string(f) + "/file" + std::to_string(i) + ".txt", "x");
    plan = catalog.monitorPlan();
    plan->includeRules().fileScan(plan->excludeRules(), *plan, catalog.identity);

    std::vector<std::string> inserted; // in the order the rows were written
    Poco::Data::Session s = catalog.session();
    // Rows get ascending rowids as they are inserted, so this order is the order of writing.
    s << "SELECT fileInfoGUID FROM FileInfo ORDER BY rowid", Poco::Data::Keywords::into(inserted),
        Poco::Data::Keywords::now;
    // 64 files, their 8 folders and data make 73 rows; the ancestors above data come on top.
    ASSERT_GE(inserted.size(), 73u);
    // Random ids in walk order descend about every other row; a batch of a
    // quarter second hands them out sorted, so only a new batch (a slow
    // machine) starts over.
    std::size_t descents = 0;
    for (std::size_t i = 1; i < inserted.size(); ++i)
        descents += inserted[i] < inserted[i - 1] ? 1 : 0;
    EXPECT_LE(descents, 3u);
    EXPECT_EQ(std::set<std::string>(inserted.begin(), inserted.end()).size(), inserted.size());
    // In a UUID's text form, index 14 is the version digit. Sorting the ids must not change them
    // from random ones, which carry a 4 there.
    for (const auto& id : inserted)
        EXPECT_EQ(id[14], '4') << id;
}

// The rows a full scan or a folder's reconciliation writes mark the catalog
// changed, the marks of a folder's rows read once.
TEST_F(FolderReconciliationTest, ReconciledRowsMarkTheCatalogChanged) {
    for (int i = 0; i < 4; ++i)
        files.file("data/f/file" + std::to_string(i) + ".txt", "x");
    // Starts from a clean mark, since setting up the plan and its rule may already have marked the
    // catalog.
    ASSERT_TRUE(data::clearBackupDatabaseDirty(catalog.identity));
    plan = catalog.monitorPlan();
    plan->includeRules().fileScan(plan->excludeRules(), *plan, catalog.identity);
    ASSERT_TRUE(catalog.row(data + "/f/file3.txt").isValid());
    EXPECT_TRUE(data::isBackupDatabaseDirty(catalog.identity)) << "a full scan";

    ASSERT_TRUE(data::clearBackupDatabaseDirty(catalog.identity));
    ASSERT_TRUE(process(data + "/f"));
    // A pass that finds everything as recorded must leave the mark clear, or each rescan would
    // make the catalog look changed.
    EXPECT_FALSE(data::isBackupDatabaseDirty(catalog.identity)) << "nothing changed";
    files.file("data/f/new.txt", "y");
    ASSERT_TRUE(process(data + "/f"));
    ASSERT_TRUE(catalog.row(data + "/f/new.txt").isValid());
    EXPECT_TRUE(data::isBackupDatabaseDirty(catalog.identity)) << "a folder's new file";
}

// Folders of more entries than one thread reads the statuses of, one after
// the other, read ahead or not, and one of more entries than a read ahead
// takes the statuses of: each row still gets its own entry's size, time and
// mode, and a rescan compares each with its own.
TEST_F(FolderReconciliationTest, AFullScanOfFoldersOfManyEntriesRecordsAndComparesEachOnesOwnStatus) {
    // One entry more than the limit up to which a read ahead also takes the statuses, so the
    // largest folder falls on the other side of it.
    constexpr int kMost = static_cast<int>(vrfm::BackupPlan::FolderReads::kStatusesReadAheadUpTo) + 1;
    constexpr int kFiles = 200 + kMost;
    const auto name = [](int i) {
        // Files 0 to 99 go to many, 100 to 199 to more and the rest to most, which therefore holds
        // exactly kMost entries.
        return (i < 100 ? "data/many/f" : i < 200 ? "data/more/f" : "data/most/f") + std::to_string(i) + ".txt";
    };
    // Size, mode and time depend on the number, so a status given to the wrong entry shows up.
    // File 20, for example, has 4 bytes, mode 0640 and the time 1700000020; no other file shares
    // that time.
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = files.file(name(i), std::string(static_cast<std::size_t>(i % 17 + 1), 'x'));
        ::chmod(path.c_str(), i % 2 ? 0600 : 0640);
        setModifiedSeconds(path, 1700000000 + i);
    }
    files.file("data/many/sub/inner.txt", "inner");
    const auto scan = [&] {
        plan = catalog.monitorPlan();
        plan->includeRules().fileScan(plan->excludeRules(), *plan, catalog.identity);
    };
    scan();
    for (int i = 0; i < kFiles; ++i) {
        const data::FileInfo row = catalog.row(tree.path(name(i)));
        ASSERT_TRUE(row.isValid()) << name(i);
        EXPECT_EQ(row.latestFileSize, i % 17 + 1) << name(i);
        EXPECT_EQ(row.lastModifiedDate.timestamp().epochTime(), 1700000000 + i) << name(i);
        EXPECT_EQ(row.permissions, S_IFREG | (i % 2 ? 0600 : 0640)) << name(i);
    }
    expectRow(data + "/many/sub/inner.txt", data::FileInfo::File, 1, true);
    clearChanged();

    // File 7 grows from 8 to 14 bytes and gets its old time back, so only the size differs. File
    // 109 changes only its mode, from 0600 to 0644. The rescan must mark these two and no others.
    files.file(name(7), "another length");
    setModifiedSeconds(tree.path(name(7)), 1700000000 + 7);
    ::chmod(tree.path(name(109)).c_str(), 0644);
    scan();
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(catalog.row(tree.path(name(i))).hasChanged, i == 7 || i == 109) << name(i);
}

// The descriptor used for listing is counted as well. It is part of each count, so comparing two
// counts stays valid.
std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// A folder read ahead is the folder as found: its status, its entries and
// theirs. A read not asked for, or not begun, is the caller's own to make;
// reads dropped or never taken leave no folder open, and no more than a
// bound are held open at once however many are asked.
TEST_F(FolderReconciliationTest, AFolderReadAheadIsTheFolderAsFoundAndReadsNotTakenLeaveNothingOpen) {
    using Reads = vrfm::BackupPlan::FolderReads;
    files.file("data/a/one.txt", "1");
    files.file("data/a/two.txt", "22");
    files.folder("data/a/sub");
    // Eight folders more than may be held at once, so the bound is really put to the test.
    constexpr int kFolders = static_cast<int>(Reads::kMostHeld) + 8;
    for (int i = 0; i < kFolders; ++i)
        files.file("data/b" + std::to_string(i) + "/f.txt", "x");
    // Counted before the reader object exists, to serve as the base for the bound below and for
    // the final check.
    const std::size_t openBefore = openDescriptors();
    {
        Reads reads;
        EXPECT_EQ(reads.take(data + "/a/"), nullptr) << "never asked";
        reads.ask(data + "/a/");
        reads.ask(data + "/gone/");
        for (int i = 0; i < kFolders; ++i)
            reads.ask(data + "/b" + std::to_string(i) + "/");
        // Gives the readers time to open folders; a count taken at once could stay below the bound
        // only because nothing had begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_LE(openDescriptors(), openBefore + Reads::kMostHeld);
        reads.drop(data + "/b0/");
        EXPECT_EQ(reads.take(data + "/b0/"), nullptr) << "dropped";

        // Taken before a reader began it, a read is the caller's: asked again
        // until one is taken read.
        std::unique_ptr<vrfm::BackupPlan::FolderRead> read = reads.take(data + "/a/");
        // The waits grow from 1 to 199 ms, about 20 seconds in all, so a slow machine gets time
        // while a quick one is done after a few turns.
        for (int attempt = 1; !read && attempt < 200; ++attempt) {
            reads.ask(data + "/a/");
            std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
            read = reads.take(data + "/a/");
        }
        ASSERT_NE(read, nullptr);
        {
            struct stat folder {};
            ASSERT_EQ(::stat((data + "/a/").c_str(), &folder), 0);
            // The inode identifies the folder that was really opened, which its path alone would
            // not prove.
            EXPECT_EQ(read->opened.st_ino, folder.st_ino);
            // Collected into a map because a folder's entries come in no fixed order.
            std::map<std::string, platform::DirectoryEntry::Kind> kinds;
            for (const auto& entry : read->entries)
                kinds[entry.name] = entry.kind;
            EXPECT_EQ(kinds, (std::map<std::string, platform::DirectoryEntry::Kind>{
                                 {"one.txt", platform::DirectoryEntry::Kind::RegularFile},
                                 {"sub", platform::DirectoryEntry::Kind::Directory},
                                 {"two.txt", platform::DirectoryEntry::Kind::RegularFile}}));
            // The two lists belong together by index, so they must have the same length before one
            // index is used for both.
            ASSERT_EQ(read->statuses.size(), read->entries.size());
            std::map<std::string, bool> isFolder; // each entry's own status
            for (std::size_t i = 0; i < read->entries.size(); ++i) {
                ASSERT_EQ(read->statuses[i].error, 0);
                isFolder[read->entries[i].name] = S_ISDIR(read->statuses[i].status.st_mode);
                if (read->entries[i].name == "two.txt")
                    EXPECT_EQ(read->statuses[i].status.st_size, 2);
            }
            EXPECT_EQ(isFolder, (std::map<std::string, bool>{{"one.txt", false}, {"sub", true}, {"two.txt", false}}));
        }
        EXPECT_EQ(reads.take(data + "/gone/"), nullptr) << "left to the walk";
        // The other folders are left to the end, some read, some perhaps not begun.
    }
    // The reader object is gone at this point. Reads that were finished but never taken must have
    // closed their folders with it.
    EXPECT_EQ(openDescriptors(), openBefore);
}

// Read ahead through a link that a folder then replaced: the folder's own
// entries are recorded, none of the link's target.
TEST_F(FolderReconciliationTest, AFolderReadAheadThroughALinkSinceReplacedIsReadAgain) {
    files.file("outside/secret.txt", "s");
    files.link("data/x", tree.path("outside"));
    plan = catalog.monitorPlan();
    {
        // The batch spans the read ahead, the replacement of the link and the walk, and it ends
        // before the rows are checked.
        vrfm::BackupPlan::ScanBatch batch(*plan, catalog.identity, {data});
        ASSERT_TRUE(plan->processFolder(data, catalog.identity, false));
        vrfm::BackupPlan::FolderReads* const reads = plan->readsAhead(catalog.identity);
        ASSERT_NE(reads, nullptr);
        reads->ask(data + "/x/");
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // read through the link
        // The path now leads to another folder than the one read. Using the early read would
        // record secret.txt under data/x/ and miss inner.txt.
        std::filesystem::remove(data + "/x");
        files.file("data/x/inner.txt", "i");
        ASSERT_TRUE(plan->processFolder(data + "/x", catalog.identity, false));
    }
    expectRow(data + "/x/inner.txt", data::FileInfo::File, 1, true);
    EXPECT_FALSE(catalog.row(data + "/x/secret.txt").isValid());
}

TEST_F(FolderReconciliationTest, AFolderBecomeAFileIsGoneAndTheFileNew) {
    files.file("data/x/inner.txt", "i");
    ASSERT_TRUE(process(data));
    ASSERT_TRUE(process(data + "/x"));
    // Gives the rows a version, so that the vanished folder and its file are marked as gone
    // instead of removed.
    afterAJob();

    std::filesystem::remove_all(data + "/x");
    files.file("data/x", "bytes");
    ASSERT_TRUE(process(data, true));
    // The file's row is stored as x and the folder's as x/, so both exist side by side: one new,
    // the other gone.
    expectRow(data + "/x", data::FileInfo::File, 1, true);
    EXPECT_EQ(catalog.row(data + "/x").latestFileSize, 5);
    expectRow(data + "/x/", data::FileInfo::Folder, 2, true);
    expectRow(data + "/x/inner.txt", data::FileInfo::File, 2, true);
}

TEST_F(FolderReconciliationTest, AFileAndALinkSharingAPathKeepTheirRowAndVersions) {
    files.file("data/f.txt", "file bytes");
    files.link("data/l.txt", "/nowhere");
    ASSERT_TRUE(process(data));
    afterAJob();
    // Kept to show that the ids survive the swap. Files and links both go without a trailing
    // slash, so the new entry meets the old one's row.
    const data::FileInfo fileBefore = catalog.row(data + "/f.txt");
    const data::FileInfo linkBefore = catalog.row(data + "/l.txt");

    std::filesystem::remove(data + "/f.txt");
    files.link("data/f.txt", "target");
    std::filesystem::remove(data + "/l.txt");
    files.file("data/l.txt", "now a file");
    ASSERT_TRUE(process(data, true));

    const data::FileInfo link = catalog.row(data + "/f.txt");
    EXPECT_EQ(link.fileInfoGUID, fileBefore.fileInfoGUID);
    EXPECT_EQ(link.type, data::FileInfo::SymbolicLink);
    EXPECT_EQ(link.numVersions, 1);
    // A link's row has neither size nor file type, so the values left by the file must be cleared,
    // not kept.
    EXPECT_EQ(link.latestFileSize, 0);
    EXPECT_EQ(link.fileTypeID, 0);
    EXPECT_EQ(link.status, 1);
    EXPECT_TRUE(link.hasChanged);
    EXPECT_EQ(link.permissions & S_IFMT, S_IFLNK);

    const data::FileInfo file = catalog.row(data + "/l.txt");
    EXPECT_EQ(file.fileInfoGUID, linkBefore.fileInfoGUID);
    EXPECT_EQ(file.type, data::FileInfo::File);
    EXPECT_EQ(file.numVersions, 1);
    EXPECT_EQ(file.latestFileSize, 10);
    EXPECT_EQ(file.fileTypeID, fileBefore.fileTypeID) << "the type of its extension";
    EXPECT_TRUE(file.hasChanged);
    EXPECT_EQ(file.permissions & S_IFMT, S_IFREG);
    // Two entries plus the folders from data up to the root. A path such as /tmp/t/data has 3
    // slashes and 4 such folders, counting "/", which makes 6 rows.
    EXPECT_EQ(catalog.rows().size(), 2u + std::count(data.begin(), data.end(), '/') + 1) << "no second row";
}

TEST_F(FolderReconciliationTest, AFolderBecomeALinkIsNeverWalkedThrough) {
    files.file("data/x/inner.txt", "i");
    files.file("outside/target.txt", "t");
    files.file("data/y/z/deep.txt", "d");
    ASSERT_TRUE(process(data, true));
    afterAJob();

    std::filesystem::remove_all(data + "/x");
    files.link("data/x", tree.path("outside"));
    std::filesystem::remove_all(data + "/y/z");
    files.link("data/y/z", tree.path("outside"));
    // Dispatched as folders: both are reconciled through the folders that hold them.
    EXPECT_FALSE(process(data + "/x", true));
    // The trailing slash makes the file system follow the link, so the walk must notice the link
    // by itself and not list the folder outside.
    EXPECT_FALSE(process(data + "/y/z/", true));
    expectRow(data + "/x", data::FileInfo::SymbolicLink, 1, true);
    expectRow(data + "/x/", data::FileInfo::Folder, 2, true);
    expectRow(data + "/x/inner.txt", data::FileInfo::File, 2, true);
    expectRow(data + "/y/z", data::FileInfo::SymbolicLink, 1, true);
    expectRow(data + "/y/z/deep.txt", data::FileInfo::File, 2, true);
    EXPECT_FALSE(catalog.row(data + "/x/target.txt").isValid());
    EXPECT_FALSE(catalog.row(data + "/y/z/target.txt").isValid());
    // Walking through the link could also have recorded the files under their real path, so that
    // is ruled out as well.
    expectNoRowBelow(tree.path("outside"));

    // A rule's own path stays as found: a missing one is no deletion.
    std::filesystem::remove_all(data);
    EXPECT_FALSE(process(data, true));
    // With the rule's folder missing, the pass fails and rows below it stay present and unmarked.
    // Marking them would record the whole tree as deleted.
    expectRow(data + "/y/", data::FileInfo::Folder, 1, false);
}

TEST_F(FolderReconciliationTest, ALinkBecomeAFolderGetsItsOwnRow) {
    files.link("data/x", "/nowhere");
    ASSERT_TRUE(process(data));
    afterAJob();

    std::filesystem::remove(data + "/x");
    files.file("data/x/notes.txt", "n");
    ASSERT_TRUE(process(data, true));
    ASSERT_TRUE(process(data + "/x", true));
    // Another pass over the parent must not disturb the result: the folder stays present, and the
    // old link's row, which has a version, stays gone.
    ASSERT_TRUE(process(data, true));
    expectRow(data + "/x/", data::FileInfo::Folder, 1, true);
    expectRow(data + "/x/notes.txt", data::FileInfo::File, 1, true);
    expectRow(data + "/x", data::FileInfo::SymbolicLink, 2, true);
}

TEST_F(FolderReconciliationTest, PathsLongerThanPathMaxAreSkipped) {
    TraceCapture trace;
    std::string folder = data;
    // Adds parts of 201 characters while they fit, and the last part fills up to 3950. With 30
    // characters in data, 19 parts give 3849, and a slash with 100 letters makes 3950.
    while (folder.size() + 201 <= 3950)
        folder += "/" + std::string(200, 'd');
    folder += "/" + std::string(3950 - folder.size() - 1, 'e');
    std::filesystem::create_directories(folder);
    files.file(folder.substr(tree.root().size() + 1) + "/a.txt", "a");
    const std::string longName(200, 'f'); // the full path passes PATH_MAX
    // The long file's full path has 3950 + 1 + 200 = 4151 characters, above the limit of 4096, so
    // it can be created and removed only relative to this open folder.
    const int parent = ::open(folder.c_str(), O_DIRECTORY | O_RDONLY);
    ASSERT_GE(parent, 0);
    ::close(::openat(parent, longName.c_str(), O_CREAT | O_WRONLY, 0600));

    // The skipped entry does not fail the pass. The path of a.txt has 3956 characters and still
    // fits.
    EXPECT_TRUE(process(folder));
    EXPECT_TRUE(catalog.row(folder + "/a.txt").isValid()) << "the rest of the folder goes on";
    EXPECT_TRUE(trace.contains("BackupPlan: path longer than PATH_MAX skipped: " + folder + "/" + longName));
    EXPECT_EQ(::unlinkat(parent, longName.c_str(), 0), 0);
    ::close(parent);
}

TEST_F(FolderReconciliationTest, UnreadableEntriesAreSkipped) {
    if (!modesBind()) {
        EXPECT_TRUE(runCurrentCaseWithoutDacOverride());
        return;
    }
    TraceCapture trace;
    files.file("data/locked/inner.txt", "x");
    ASSERT_TRUE(process(data));
    ::chmod((data + "/locked").c_str(), 0600); // listed, but its entries cannot be examined
    // Returns true although nothing inside was recorded: one entry's failure is logged and the
    // pass goes on.
    EXPECT_TRUE(process(data + "/locked"));
    ::chmod((data + "/locked").c_str(), 0700);
    EXPECT_FALSE(catalog.row(data + "/locked/inner.txt").isValid());
    EXPECT_TRUE(trace.contains("BackupPlan::onNewFileOrFolder - catch: Permission denied: " + data + "/locked/inner.txt"));
}

TEST_F(FolderReconciliationTest, TheAgentsDataFolderIsNeverRecorded) {
    std::string dataFolder = getDataPath();
    trimTrailingSeparators(dataFolder);
    std::string above = dataFolder;
    removeFileName(above);
    // The rule covers the folder that holds the data folder, so the exclusion cannot come from a
    // missing rule.
    catalog.addRule(above);
    ASSERT_TRUE(process(above));
    EXPECT_TRUE(catalog.row(above + "/").isValid());
    EXPECT_FALSE(catalog.row(dataFolder + "/").isValid());
    // Asking for the data folder directly is refused too, not only meeting it while its parent is
    // processed.
    EXPECT_FALSE(process(dataFolder));
    for (const auto& row : catalog.rows())
        EXPECT_NE(row.sourcePath.rfind(dataFolder + "/", 0), 0u) << row.sourcePath;
}

} // namespace
} // namespace zarv::test
