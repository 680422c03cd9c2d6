/*
 * Fills a large catalog and asks SQLite how it would run each statement of a fixed list, failing
 * on plan steps whose cost would grow with the catalog. The fixture writes the rows for each test;
 * slowSteps explains one statement on the fixture's session and returns the offending steps, so an
 * empty list is a pass. The list is checked before and after ANALYZE, because the planner may
 * choose differently once it has statistics. A second test pages through one plan's backed-up
 * files and compares their number with what the fixture wrote.
 */
#include "FileCatalogFixture.h"

#include "datastore/BackupJobStore.h"
#include "datastore/ChunkInfoStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/LocalFileQueryStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "sqliteutils/SqliteHandle.h"

#include <sqlite3.h>

#include <string>
#include <vector>

using namespace Poco::Data::Keywords;

namespace {

// A catalog the size of a home folder: 100,000 entries in two plans, a folder
// per 100 entries, three versions of each file and a chunk per version.
class HotStatementPlansTest : public zarv::test::FileCatalogFixture {
protected:
    void SetUp() override {
        FileCatalogFixture::SetUp();
        addPlan("P", "plan");
        addPlan("Q", "other");
        // One transaction holds the three inserts, which saves a commit for each. Their order
        // matters: versions are selected from FileInfo and chunks from StoredFileVersion.
        session << "BEGIN", now;
        // The recursion yields i from 0 to 99999. Even entries go to P and odd ones to Q, while
        // multiples of 100 become folders (type 2); those are even, so the 1,000 folders all fall
        // in P. Integer division groups the paths: entry 12345 becomes /home/u/d123/f12345 under
        // parent123.
        session << "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
                   "INSERT INTO FileInfo (fileInfoGUID, backupPlanGUID, fileTypeID, sourcePath, name, type, status, "
                   "parentFileInfoGUID, latestFileVersionNum, numVersions, lastModifiedDate, permissions, hasChanged, "
                   "shortName) SELECT lower(hex(randomblob(16))), CASE WHEN i % 2 = 0 THEN 'P' ELSE 'Q' END, 0, "
                   "'/home/u/d' || (i / 100) || '/f' || i, 'f' || i, CASE WHEN i % 100 = 0 THEN 2 ELSE 1 END, 1, "
                   "'parent' || (i / 100), 3, 3, 0, 420, 0, '' FROM n",
            now;
        // The join with a three-row subselect gives each file versions 1 to 3, in step with the 3
        // written to latestFileVersionNum and numVersions. Folders are left out by type = 1, so
        // 99,000 files get 297,000 versions.
        session << "INSERT INTO StoredFileVersion (fileInfoGUID, status, state, origDateStored, versionDate, "
                   "versionNumber, size, replicationCount, replicationCountActual) SELECT fileInfoGUID, 2, 0, 0, 0, "
                   "v, 100, 1, 1 FROM FileInfo, (SELECT 1 AS v UNION SELECT 2 UNION SELECT 3) WHERE type = 1",
            now;
        session << "INSERT INTO ChunkInfo (dataGUID, storedFileVersionID, ordinal, size, offsetInFile, "
                   "plainTextDigest) SELECT lower(hex(randomblob(16))), id, 1, 100, 0, '' FROM StoredFileVersion",
            now;
        session << "COMMIT", now;
    }

    // The plan's lines whose steps read a large table whole, read every entry
    // of a plan (the plan-and-path key searched by the plan alone) or sort for
    // an ORDER BY; empty when every step goes through an index.
    std::vector<std::string> slowSteps(const std::string& sql) {
        // The raw handle belongs to the connection that wrote the rows. EXPLAIN QUERY PLAN
        // describes a statement without running it, so the inserts, updates and deletes of the
        // list change nothing and their parameters can stay unbound.
        sqlite3* db = zarv::data::sqliteHandleOf(session);
        sqlite3_stmt* plan = nullptr;
        // SQL that does not compile is reported here with SQLite's message and leaves plan null;
        // the loop is then skipped, and sqlite3_finalize accepts null.
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr))
            << sqlite3_errmsg(db);
        std::vector<std::string> slow;
        while (plan && sqlite3_step(plan) == SQLITE_ROW) {
            // Column 3 holds the readable text of the step. It is copied because SQLite's buffer
            // is valid only until the next sqlite3_step.
            const std::string step = reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
            // A step that uses a key starts with SEARCH and passes. SCAN counts even when it walks
            // an index, since that still visits the whole table; scans of other tables, such as
            // the few plans, are tolerated.
            const bool scansLargeTable = step.rfind("SCAN ", 0) == 0 &&
                                         (step.find("FileInfo") != std::string::npos ||
                                          step.find("StoredFileVersion") != std::string::npos ||
                                          step.find("ChunkInfo") != std::string::npos ||
                                          step.find("BackupJobFiles") != std::string::npos);
            // The closing parenthesis right after the first ? is what matters: a search that also
            // binds the path continues with AND and does not match, so it passes.
            const bool walksAPlan = step.find("sqlite_autoindex_FileInfo_2 (backupPlanGUID=?)") != std::string::npos;
            // SQLite prints the same words when it sorts for GROUP BY or DISTINCT, so those steps
            // are reported too.
            if (scansLargeTable || walksAPlan || step.find("TEMP B-TREE") != std::string::npos)
                slow.push_back(step);
        }
        sqlite3_finalize(plan);
        return slow;
    }
};

using zarv::data::BackupJobStore;
using zarv::data::ChunkInfoStore;
using zarv::data::FileInfoStore;
using zarv::data::LocalFileQueryStore;
using zarv::data::StoredFileVersionStore;

// The statements run per file, per folder or per page: by a backup job, a
// restore, a maintenance walk and the local files view; and those a job runs
// once over its plan, whose cost would otherwise grow with the plan.
const std::string* const kHotStatements[] = {
    &FileInfoStore::kBackedUpFilesPageQuery,
    &FileInfoStore::kFileByGuidQuery,
    &FileInfoStore::kFileByPathQuery,
    &FileInfoStore::kChildFilesQuery,
    &FileInfoStore::kFilesByGuidsQuery,
    &FileInfoStore::kReplaceFileStatement,
    &FileInfoStore::kInsertFileStatement,
    &FileInfoStore::kSetHasChangedStatement,
    &FileInfoStore::kSetMonitoredStatement,
    &FileInfoStore::kDeleteFileStatement,
    &FileInfoStore::kClearHasChangedIfUnchangedStatement,
    &FileInfoStore::kSetLatestSizeAndSkippedStatement,
    &FileInfoStore::kCloseBackedUpFileStatement,
    &StoredFileVersionStore::kLatestVersionQuery,
    &StoredFileVersionStore::kVersionByIdQuery,
    &StoredFileVersionStore::kVersionQuery,
    &StoredFileVersionStore::kVersionAsOfQuery,
    &StoredFileVersionStore::kOldestVersionQuery,
    &StoredFileVersionStore::kFileVersionsQuery,
    &StoredFileVersionStore::kVersionsOfFilesQuery,
    &StoredFileVersionStore::kOldestVersionsOfFilesQuery,
    &StoredFileVersionStore::kVersionsByIdsQuery,
    &StoredFileVersionStore::kVersionsWithOtherReplicationCountQuery,
    &StoredFileVersionStore::kVersionsInStateQuery,
    &StoredFileVersionStore::kUnskippedVersionsInStateQuery,
    &StoredFileVersionStore::kVersionsInStateBetweenQuery,
    &StoredFileVersionStore::kUnskippedVersionsInStateBetweenQuery,
    &StoredFileVersionStore::kAddVersionStatement,
    &StoredFileVersionStore::kLatestVersionNumberQuery,
    &StoredFileVersionStore::kSetLatestVersionNumStatement,
    &StoredFileVersionStore::kNumVersionsQuery,
    &StoredFileVersionStore::kSetNumVersionsStatement,
    &StoredFileVersionStore::kCountVersionsStatement,
    &StoredFileVersionStore::kUpdateStatusAndDatesStatement,
    &StoredFileVersionStore::kSetStatusStatement,
    &StoredFileVersionStore::kSetReplicationCountStatement,
    &ChunkInfoStore::kChunksQuery,
    &ChunkInfoStore::kChunksOfVersionsQuery,
    &ChunkInfoStore::kLastChunkQuery,
    &ChunkInfoStore::kAddChunkStatement,
    &ChunkInfoStore::kAddNumberedChunkStatement,
    &StoredFileVersionStore::kUnfinishedVersionsOfPlanQuery,
    &BackupJobStore::kAddChangedJobFilesStatement,
    &BackupJobStore::kAddNowFittingJobFilesStatement,
    &BackupJobStore::kSetJobFileStatusStatement,
    &BackupJobStore::kAddActivityProgressStatement,
    &LocalFileQueryStore::kPlanRootEntriesQuery,
    &LocalFileQueryStore::kBackedUpOrSkippedChildrenQuery,
    &LocalFileQueryStore::kChildrenWithMinVersionsQuery,
};

TEST_F(HotStatementPlansTest, EveryHotStatementFindsItsRowsThroughAnIndexWithOrWithoutStatistics) {
    // The list holds addresses, read here at run time, so it does not depend on the stores'
    // strings being constructed before it. Comparing with an empty vector makes a failure print
    // the slow steps themselves.
    for (const std::string* sql : kHotStatements)
        EXPECT_EQ(std::vector<std::string>{}, slowSteps(*sql)) << *sql;
    // Collects statistics from the rows of the fixture, which the planner uses from here on in
    // this connection.
    session << "ANALYZE", now;
    for (const std::string* sql : kHotStatements)
        EXPECT_EQ(std::vector<std::string>{}, slowSteps(*sql)) << "after ANALYZE: " << *sql;
}

TEST_F(HotStatementPlansTest, AWalkOverThePlansBackedUpFilesSeesEachOfThemOnce) {
    zarv::data::FileInfoStore files(&session);
    // Starts out default-constructed and is handed back to each call; the test never moves it, so
    // the walk ends only if the call itself advances it.
    zarv::data::FileInfo cursor;
    std::size_t seen = 0;
    for (;;) {
        zarv::data::FileInfoStore::FileInfoList page;
        // ASSERT leaves the test on an error, which would otherwise repeat without end.
        ASSERT_TRUE(files.getBackedUpFilesPage("P", 100, cursor, page)) << files.getLastError();
        if (page.empty())
            break;
        for (const auto& file : page)
            EXPECT_EQ("P", file.backupPlanGUID);
        seen += page.size();
    }
    // P has 50,000 even entries, 1,000 of them folders. A file missed or repeated at a page
    // boundary would shift the sum, and so would a folder let into the walk.
    EXPECT_EQ(49000u, seen); // the even entries, less a folder per 100
}

} // namespace
