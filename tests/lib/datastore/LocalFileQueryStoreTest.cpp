/*
 * Runs LocalFileQueryStore against a small catalog whose rows each stand for one edge case, and
 * compares the names it returns, in order. queryFiles takes its filters, sort order and page as
 * text parameters and reports both a page of rows and a total; tables of cases drive it through
 * the query helper. Without a numVersions parameter it lists entries with at least one version,
 * sorted by path. The last test covers the folder views and the match against selection rules,
 * which have calls of their own.
 */
#include "FileCatalogFixture.h"

#include "datastore/LocalFileQueryStore.h"

#include <Poco/DateTime.h>
#include <boost/lexical_cast.hpp>

#include <cstdio>
#include <vector>

using zarv::LocalFilePage;
using zarv::data::FileInfo;
using zarv::data::LocalFileInfo;
using zarv::data::LocalFileQueryStore;

using namespace Poco::Data::Keywords;

namespace {

using Names = std::vector<std::string>;

class LocalFileQueryStoreTest : public zarv::test::FileCatalogFixture {
protected:
    // Four entries count as backed up: docs, Report.DOC, notes.txt and cat.jpg. dog_1.jpg has no
    // version, and orphan.txt has one but belongs to plan R, which has no BackupPlan row, so it
    // appears in no result.
    void SetUp() override {
        FileCatalogFixture::SetUp();
        addPlan("P", "Documents plan");
        addPlan("Q", "Photos");
        // Types 0 and 99, used below, get no row here, so their entries have no type name.
        session << "INSERT INTO FileType(ID, name, replicationDelta) VALUES(1, 'Document', 0), (2, 'Text', 0), "
                   "(3, 'Image', 0)",
            now;
        // Stored first because the next two entries need its GUID as their parent.
        folder = add("P", "C:\\docs", FileInfo::Folder, 0, 1, Poco::DateTime(2013, 3, 6, 12));
        add("P", "C:\\docs\\Report.DOC", FileInfo::File, 1, 2, Poco::DateTime(2013, 3, 4), folder.fileInfoGUID);
        add("P", "C:\\docs\\notes.txt", FileInfo::File, 2, 1, Poco::DateTime(2013, 3, 5), folder.fileInfoGUID);
        add("Q", "D:\\pics\\cat.jpg", FileInfo::File, 99, 1, Poco::DateTime(2013, 3, 3, 23, 59, 59));
        add("Q", "D:\\pics\\dog_1.jpg", FileInfo::File, 3, 0, Poco::DateTime(2013, 3, 3));
        add("R", "E:\\orphan.txt", FileInfo::File, 2, 1, Poco::DateTime(2013, 3, 3)); // its plan is missing
    }

    FileInfo add(const std::string& plan, const std::string& path, FileInfo::Types type, int fileType,
                 int numVersions, const Poco::DateTime& modified, const std::string& parent = "") {
        FileInfo info = makeFile(plan, path, type);
        info.fileTypeID = fileType;
        info.numVersions = numVersions;
        info.latestFileVersionNum = numVersions;
        info.lastModifiedDate = modified;
        info.parentFileInfoGUID = parent;
        return store(info);
    }

    // An entry without a name is shown by its path, so it still stands out in a comparison.
    static Names names(const std::list<LocalFileInfo>& files) {
        Names result;
        for (const LocalFileInfo& f : files) {
            result.push_back(f.name.empty() ? f.sourcePath : f.name);
        }
        return result;
    }

    // Returns the names on the page and the total. The blank entry put in beforehand would show up
    // if the store appended to the list instead of replacing it.
    std::pair<Names, int> query(const LocalFileQueryStore::Query& parameters, const std::string& plan = "") {
        LocalFileQueryStore store(&session);
        LocalFilePage page;
        page.files.emplace_back(); // replaced by the query's rows
        EXPECT_TRUE(store.queryFiles(parameters, plan, page)) << store.getLastError();
        return {names(page.files), page.totalFileCount};
    }

    FileInfo folder;
};

struct FilterCase {
    LocalFileQueryStore::Query query;
    std::string plan;
    Names expected;
};

TEST_F(LocalFileQueryStoreTest, EachFilterFamilySelectsItsRowsInResultsAndCount) {
    const Names backedUp{"docs", "Report.DOC", "notes.txt", "cat.jpg"};
    // The date filters show their bounds here. mdateEquals for March 4 takes in notes.txt, at
    // exactly midnight of March 5, but not cat.jpg, one second before March 4. The +02:00 case
    // gives the same rows, so the offset is not applied: shifted to March 3 22:00, the day would
    // include cat.jpg and lose notes.txt. Before and after are strict. In "c_t" the underscore
    // stands for any one character, name filters pass over the folder docs, and numVersions is a
    // minimum, so "0" brings in dog_1.jpg.
    const FilterCase cases[] = {
        {{}, "", backedUp},
        {{}, "Q", {"cat.jpg"}},
        {{{"fileType", "2"}}, "", {"notes.txt"}},
        {{{"pathMatches", "C:\\docs"}}, "", {"docs"}},
        {{{"pathContains", "PICS"}}, "", {"cat.jpg"}},
        {{{"pathBeginsWith", "C:\\docs\\"}}, "", {"Report.DOC", "notes.txt"}},
        {{{"pathEndsWith", ".jpg"}}, "", {"cat.jpg"}},
        {{{"pathContains", "docs"}, {"pathEndsWith", ".txt"}}, "", {"notes.txt"}},
        {{{"nameMatches", "docs"}}, "", {}},
        {{{"nameContains", "doc"}}, "", {"Report.DOC"}},
        {{{"nameContains", "c_t"}}, "", {"cat.jpg"}},
        {{{"nameBeginsWith", "not"}}, "", {"notes.txt"}},
        {{{"nameEndsWith", ".JPG"}}, "", {"cat.jpg"}},
        {{{"nameMatches", "x' OR '1'='1"}}, "", {}},
        {{{"nameMatches", ""}}, "", {}},
        {{{"mdateEquals", "2013-03-04T00:00:00Z"}}, "", {"Report.DOC", "notes.txt"}},
        {{{"mdateEquals", "2013-03-04T00:00:00+02:00"}}, "", {"Report.DOC", "notes.txt"}},
        {{{"mdateBefore", "2013-03-04T00:00:00Z"}}, "", {"cat.jpg"}},
        {{{"mdateAfter", "2013-03-05T00:00:00Z"}}, "", {"docs"}},
        {{{"planMatches", "Photos"}}, "", {"cat.jpg"}},
        {{{"planContains", "document"}}, "", {"docs", "Report.DOC", "notes.txt"}},
        {{{"planBeginsWith", "Pho"}}, "", {"cat.jpg"}},
        {{{"planEndsWith", "plan"}}, "", {"docs", "Report.DOC", "notes.txt"}},
        {{{"numVersions", "0"}}, "", {"docs", "Report.DOC", "notes.txt", "cat.jpg", "dog_1.jpg"}},
        {{{"numVersions", "2"}}, "P", {"Report.DOC"}},
    };
    for (const FilterCase& c : cases) {
        std::string what;
        // Spells out the filters, so that a failure tells which case of the table it came from.
        for (const auto& [key, value] : c.query) {
            what += key + "=" + value + " ";
        }
        const auto [rows, total] = query(c.query, c.plan);
        EXPECT_EQ(c.expected, rows) << what << "plan " << c.plan;
        // No case fills a page, so the total must equal the number of rows.
        EXPECT_EQ(static_cast<int>(c.expected.size()), total) << what;
    }
}

struct OrderCase {
    LocalFileQueryStore::Query query;
    Names expected;
};

TEST_F(LocalFileQueryStoreTest, OrdersApplyTheDirectionToTheFirstKeyOnly) {
    // Gives cat.jpg the date of notes.txt, so that sorting by date has a tie to settle.
    session << "UPDATE FileInfo SET lastModifiedDate = (SELECT lastModifiedDate FROM FileInfo WHERE name = "
               "'notes.txt') WHERE name = 'cat.jpg'",
        now;
    // In descending date order the tied notes.txt still comes before cat.jpg, because the second
    // key, the path, stays ascending. Names sort by byte, so "Report.DOC" precedes "cat.jpg". The
    // fileType order goes by type name, not id: cat.jpg with its unnamed type 99 comes before
    // Document and Text. An offset of 1 with 2 records skips docs and yields Report.DOC and
    // notes.txt.
    const OrderCase cases[] = {
        {{{"orderBy", "name"}}, {"Report.DOC", "cat.jpg", "docs", "notes.txt"}},
        {{{"orderBy", "path"}, {"sortOrder", "descending"}}, {"cat.jpg", "notes.txt", "Report.DOC", "docs"}},
        {{{"orderBy", "mdate"}, {"sortOrder", "descending"}}, {"docs", "notes.txt", "cat.jpg", "Report.DOC"}},
        {{{"orderBy", "fileType"}}, {"docs", "cat.jpg", "Report.DOC", "notes.txt"}},
        {{{"orderBy", "plan"}, {"sortOrder", "descending"}}, {"cat.jpg", "docs", "Report.DOC", "notes.txt"}},
        {{{"orderBy", "numVersions"}}, {"docs", "notes.txt", "cat.jpg", "Report.DOC"}},
        {{{"numberOfRecords", "2"}, {"recordOffset", "1"}}, {"Report.DOC", "notes.txt"}},
        {{{"recordOffset", "10"}}, {}},
    };
    for (const OrderCase& c : cases) {
        const auto [rows, total] = query(c.query);
        EXPECT_EQ(c.expected, rows) << c.query.begin()->first << "=" << c.query.begin()->second;
        // The total ignores paging: it stays 4 even when the offset lies beyond the last row.
        EXPECT_EQ(4, total);
    }
}

TEST_F(LocalFileQueryStoreTest, RowsCarryThePlanAndFileTypeNames) {
    LocalFileQueryStore store(&session);
    LocalFilePage page;
    ASSERT_TRUE(store.queryFiles({{"orderBy", "fileType"}}, "", page));
    ASSERT_EQ(4u, page.files.size());
    // In this order the two entries without a type name come first, docs and then cat.jpg by path;
    // Report.DOC is therefore third.
    const LocalFileInfo& cat = *std::next(page.files.begin());
    EXPECT_EQ("cat.jpg", cat.name);
    EXPECT_EQ("Photos", cat.backupPlanName);
    // Type 99 has no FileType row: the name comes back empty, but the row is kept along with its
    // id.
    EXPECT_EQ("", cat.fileTypeName);
    EXPECT_EQ(99, cat.fileTypeID);
    EXPECT_EQ(Poco::DateTime(2013, 3, 3, 23, 59, 59), cat.lastModifiedDate);
    EXPECT_TRUE(cat.isValid());
    const LocalFileInfo& report = *std::next(page.files.begin(), 2);
    EXPECT_EQ("Document", report.fileTypeName);
    EXPECT_EQ("Documents plan", report.backupPlanName);
    EXPECT_EQ(folder.fileInfoGUID, report.parentFileInfoGUID);
    EXPECT_EQ(2, report.numVersions);
}

TEST_F(LocalFileQueryStoreTest, WithoutParametersTheFirstFiftyOfAllBackedUpFilesAreListed) {
    std::vector<FileInfo> many;
    for (int i = 0; i < 60; ++i) {
        char path[32];
        // Two digits keep the path order equal to the number order, which the last check relies
        // on.
        std::snprintf(path, sizeof path, "F:\\many\\%02d.bin", i);
        many.push_back(makeFile("P", path));
        // Without a version the files would not be listed.
        many.back().numVersions = 1;
    }
    ASSERT_TRUE(zarv::data::FileInfoStore(&session).createFileInfo(many));
    const auto [rows, total] = query({});
    ASSERT_EQ(50u, rows.size());
    // 60 new files and the 4 of the fixture. The C: and D: paths sort first, so the page of 50
    // holds those 4 and then 00.bin to 45.bin.
    EXPECT_EQ(64, total);
    EXPECT_EQ("docs", rows.front());
    EXPECT_EQ("45.bin", rows.back());
}

TEST_F(LocalFileQueryStoreTest, BadParametersLeaveThePageAlone) {
    LocalFileQueryStore store(&session);
    LocalFilePage page;
    // An impossible count, which shows at the end that neither failed call wrote to the page.
    page.totalFileCount = -1;
    // The two kinds of bad input fail differently: a number that does not parse throws, while an
    // impossible date returns false and leaves a message.
    EXPECT_THROW(store.queryFiles({{"numberOfRecords", "many"}}, "", page), boost::bad_lexical_cast);
    EXPECT_FALSE(store.queryFiles({{"mdateAfter", "2013-13-45T00:00:00Z"}}, "", page));
    EXPECT_FALSE(store.getLastError().empty());
    EXPECT_EQ(-1, page.totalFileCount);
}

// Adds two children without versions: huge.iso is flagged as skipped and new.txt is not, so a view
// of backed-up or skipped entries must tell them apart.
TEST_F(LocalFileQueryStoreTest, FolderViewsListChildrenRootsAndSelectedTops) {
    FileInfo skipped = makeFile("P", "C:\\docs\\huge.iso");
    skipped.parentFileInfoGUID = folder.fileInfoGUID;
    skipped.latestSkippedFlag = true;
    store(skipped);
    FileInfo pending = makeFile("P", "C:\\docs\\new.txt");
    pending.parentFileInfoGUID = folder.fileInfoGUID;
    store(pending);
    // Each rule tests one condition: an include rule equal to a path, an exclude rule that must
    // not select Report.DOC, a folder rule without its closing separator, and a rule of Q naming a
    // folder that belongs to P.
    session << "INSERT INTO FileSelectionRule(backupPlanGUID, isExclude, rule) VALUES('P', 0, 'C:\\docs\\notes.txt'), "
               "('P', 1, 'C:\\docs\\Report.DOC'), ('Q', 0, '/pics'), ('Q', 0, 'C:\\docs')",
        now;
    // The path now ends in a separator that Q's rule '/pics' lacks; the two must still match.
    session << "UPDATE FileInfo SET sourcePath = '/pics/' WHERE name = 'cat.jpg'", now;

    LocalFileQueryStore queries(&session);
    std::list<LocalFileInfo> rows;
    ASSERT_TRUE(queries.getBackedUpOrSkippedChildren(folder.fileInfoGUID, rows));
    EXPECT_EQ((Names{"Report.DOC", "notes.txt", "huge.iso"}), names(rows));
    rows.clear();
    // huge.iso drops out here, since being skipped does not make up for having no version.
    ASSERT_TRUE(queries.getChildrenWithMinVersions(folder.fileInfoGUID, rows));
    EXPECT_EQ((Names{"Report.DOC", "notes.txt"}), names(rows));
    rows.clear();
    // Entries with a parent are not roots, which leaves docs alone in P.
    ASSERT_TRUE(queries.getPlanRootEntries("P", rows));
    EXPECT_EQ((Names{"docs"}), names(rows));
    rows.clear();
    ASSERT_TRUE(queries.getFilesMatchingRules(rows));
    EXPECT_EQ((Names{"notes.txt", "cat.jpg"}), names(rows)); // a rule, or a rule and a separator, of its own plan
}

} // namespace
