// The passes over every file of a catalog read it a page at a time: rows
// changed between two pages are met where they then are, and no pass reads
// ahead of the files it works on.
#include "MaintenanceTaskFixture.h"

#include "datastore/FileInfoStore.h"
#include "tasks/FileVersionCopyCountMaintenanceTask.h"
#include "tasks/VersionPolicyMaintenanceTask.h"

namespace zarv::test {
namespace {

using backup::tasks::CatalogWalkEnd;
using backup::tasks::FileVersionCopyCountMaintenanceTask;
using backup::tasks::VersionPolicyMaintenanceTask;
using data::FileInfo;

// Makes pages small enough that a handful of files spans several, and gives tests a place to act
// between two page reads. The passes run on the calling thread, so a change made in the hook is
// finished before the next page is read.
class CatalogWalk : public MaintenanceTaskFixture {
protected:
    // Pages of two rows; `between` runs between two pages, with the number of
    // the pause (from 1).
    void pageByTwo(std::function<void(Task&, int)> between = {}) {
        // Starts from the current settings and changes two fields, so the other pauses keep the
        // values they had.
        backup::tasks::MaintenancePauses pauses = backup::tasks::maintenancePauses();
        pauses.catalogFilesPerPage = 2;
        pauses.betweenPages = [this, between](Task& task) {
            ++pagePauses_;
            if (between)
                between(task, pagePauses_);
        };
        backup::tasks::setMaintenancePauses(pauses);
    }

    // Stores the row again through the file store. The walk test relies on this moving the row
    // behind the last one, which an UPDATE in place does not do.
    void replaceRow(const FileInfo& file) {
        Poco::Data::Session s = session();
        data::FileInfoStore store(&s);
        ASSERT_TRUE(store.setFileInfo(file)) << store.getLastError();
    }

    void deleteRow(const FileInfo& file) {
        Poco::Data::Session s = session();
        ASSERT_TRUE(data::FileInfoStore(&s).deleteFileInfo(file));
    }

    int pagePauses_ = 0;
};

// With two files a page, the walk reads a and b, then d and e, then a again and the added file.
// The folder and the link take no room in a page: the first pause comes after two visits although
// a folder lies between a and b.
TEST_F(CatalogWalk, EveryPlainFileComesOnceInStoredOrderThroughChangesBetweenPages) {
    const std::string plan = addPlan("plan");
    const FileInfo a = addFile(plan);
    addFile(plan, 1, 1, FileInfo::Folder);
    const FileInfo b = addFile(plan);
    const FileInfo c = addFile(plan);
    addFile(plan, 1, 1, FileInfo::SymbolicLink);
    const FileInfo d = addFile(plan);
    const FileInfo e = addFile(plan);
    std::vector<std::string> visited;
    std::vector<std::size_t> visitedAtPause;
    FileInfo added;
    pageByTwo([&](Task&, int pause) {
        visitedAtPause.push_back(visited.size());
        // The changes belong to the first pause alone; made again at later ones, they would keep
        // putting rows behind the walk and it would not end.
        if (pause != 1)
            return;
        deleteRow(c);      // not read yet: never met
        replaceRow(a);     // stored anew after the last row: met again there
        added = addFile(plan);
        Poco::Data::Session s = session();
        s << "UPDATE FileInfo SET numVersions = 9 WHERE fileInfoGUID = ?", // in place: met once
            Poco::Data::Keywords::bind(d.fileInfoGUID), Poco::Data::Keywords::now;
    });
    auto task = makeTask<FileVersionCopyCountMaintenanceTask>();
    Poco::Data::Session s = session();
    const CatalogWalkEnd end = backup::tasks::forEachCatalogFile(*task, s, [&](const FileInfo& file) {
        visited.push_back(file.fileInfoGUID);
        EXPECT_EQ(FileInfo::File, file.type);
        // The new value proves that d was read after the first pause and not fetched ahead with
        // the first page.
        if (file.fileInfoGUID == d.fileInfoGUID) {
            EXPECT_EQ(9, file.numVersions);
        }
        return true;
    });
    EXPECT_EQ(CatalogWalkEnd::Finished, end);
    // The third page is full, so a pause follows it as well, and the read after that finds
    // nothing. This gives three pauses for six visits.
    EXPECT_EQ((std::vector<std::string>{a.fileInfoGUID, b.fileInfoGUID, d.fileInfoGUID, e.fileInfoGUID,
                                        a.fileInfoGUID, added.fileInfoGUID}),
              visited);
    // Each page is read once the one before was worked through.
    EXPECT_EQ((std::vector<std::size_t>{2, 4, 6}), visitedAtPause);
}

TEST_F(CatalogWalk, AFalseFromTheVisitStopsTheWalkBeforeTheNextPage) {
    const std::string plan = addPlan("plan");
    for (int n = 0; n < 5; ++n)
        addFile(plan);
    pageByTwo();
    auto task = makeTask<FileVersionCopyCountMaintenanceTask>();
    Poco::Data::Session s = session();
    int visits = 0;
    // The visit returns true for the first file and false for the second. The second is also the
    // last of its page, so a pause count of 0 shows that the stop is honoured before the hook
    // runs.
    EXPECT_EQ(CatalogWalkEnd::Stopped,
              backup::tasks::forEachCatalogFile(*task, s, [&](const FileInfo&) { return ++visits < 2; }));
    EXPECT_EQ(2, visits);
    EXPECT_EQ(0, pagePauses_);
}

TEST_F(CatalogWalk, TheCopyCountPassAsksAboutEachFileOfEveryPageAsItComes) {
    const std::string plan = addPlan("plan");
    for (int n = 0; n < 4; ++n)
        addFile(plan);
    std::vector<std::size_t> requestsAtPause;
    pageByTwo([&](Task&, int pause) {
        requestsAtPause.push_back(requestsTo("/vrapi/fileversioncopycount/").size());
        if (pause == 1)
            addFile(plan);
    });
    makeTask<FileVersionCopyCountMaintenanceTask>()->execute();
    // Four files make two full pages. The file added at the first pause makes a third page of one,
    // and a pause follows that short page too: 2, 4, then 5 requests.
    EXPECT_EQ((std::vector<std::size_t>{2, 4, 5}), requestsAtPause);
    EXPECT_EQ(5u, requestsTo("/vrapi/fileversioncopycount/").size());
    EXPECT_TRUE(trace.hasLine("End of File Version Copy Count update..."));
}

// The plan keeps one version and each file starts with two, so a file left with 1 was pruned and
// one left with 2 was not reached.
TEST_F(CatalogWalk, VersionPruningGoesThroughEveryPageAndAStopBetweenPagesEndsIt) {
    const std::string plan = catalog->addPlan("one version", 1); // No Versioning
    std::vector<FileInfo> files;
    for (int n = 0; n < 3; ++n)
        files.push_back(addFile(plan, 2));
    struct Case {
        const char* name;
        bool suspendAtFirstPause;
        std::vector<std::size_t> versionsLeft;
    };
    // The order of the cases matters because they share the files. The suspended run prunes the
    // first page and leaves the third file at 2; the full run then starts from that state and
    // brings it to 1.
    for (const Case& c : {Case{"suspended between the pages", true, {1, 1, 2}},
                          Case{"the whole pass", false, {1, 1, 1}}}) {
        SCOPED_TRACE(c.name);
        trace.attach();
        auto task = boost::make_shared<VersionPolicyMaintenanceTask>("VersionPolicyMaintenance-x", identity);
        pageByTwo([&](Task& walking, int pause) {
            if (c.suspendAtFirstPause && pause == 1)
                walking.requestSuspend();
        });
        // The task is executed directly and not through run or a queue, so the test sets the
        // running state itself before the hook asks for a suspend.
        task->setState(Task::Running);
        task->execute();
        std::vector<std::size_t> left;
        for (const FileInfo& file : files)
            left.push_back(versionsOf(file).size());
        EXPECT_EQ(c.versionsLeft, left);
        EXPECT_TRUE(trace.hasLine("End of Version Pruning..."));
    }
}

} // namespace
} // namespace zarv::test
