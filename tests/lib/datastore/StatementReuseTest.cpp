/*
 * Counts how often SQLite compiles statements, to show that the stores reuse compiled ones and
 * that reuse does not change what is read. The fixture does the catalog work of a backup for a
 * given number of files, starting with no kept statements, and the counts for ten and forty files
 * must agree. Further tests cover nested use of one SQL text, an insert that breaks a constraint,
 * and NULLs read row after row through one kept statement. For contrast, one test counts the
 * compiles of Poco's own cached statement.
 */
#include "FileCatalogFixture.h"
#include "SqliteCompileCounter.h"

#include "datastore/BackupJobStore.h"
#include "datastore/ChunkInfoStore.h"
#include "datastore/FileInfoStore.h"
#include "datastore/StoredFileVersionStore.h"
#include "sqliteutils/CompiledStatement.h"
#include "sqliteutils/SqliteHandle.h"
#include "sqliteutils/StatementCache.h"
#include "datastore/StoreOperation.h"

#include <sqlite3.h>

#include <optional>
#include <string>

// Columns 1, 64 and 70 of a row of seventy.
struct WideRow {
    Poco::Nullable<std::string> columns[3];
};

namespace Poco::Data {
// Poco picks this specialisation by type when a WideRow is read, so it has to be declared before
// the first such read.
template <>
class TypeHandler<WideRow> {
public:
    // The number of columns the row takes up in the result, not the three that are kept.
    static std::size_t size() { return 70; }
    static void extract(std::size_t pos, WideRow& row, const WideRow&, AbstractExtractor::Ptr extractor)
    {
        // Positions count from 0, so 63 is the 64th column and 69 the last of the seventy.
        const std::size_t offsets[] = {0, 63, 69};
        for (int i = 0; i < 3; ++i)
            TypeHandler<Poco::Nullable<std::string>>::extract(pos + offsets[i], row.columns[i], {}, extractor);
    }
};
} // namespace Poco::Data

namespace {

using namespace zarv;

using test::CompileCounter;

class StatementReuseTest : public test::FileCatalogFixture {
protected:
    // The job is kept as a member because backUp writes its jobID into each file's row.
    void SetUp() override
    {
        FileCatalogFixture::SetUp();
        addPlan("P", "plan");
        job.backupPlanGUID = "P";
        data::BackupJobStore jobs(&session);
        ASSERT_TRUE(jobs.createJob("P", job)) << jobs.getLastError();
    }

    // What a backup job does in the catalog for each of `files` new files:
    // the record, a version with two chunks, the version stored, the job's
    // file row and the change mark cleared; then the reads of a restore.
    void backUp(int files, const std::string& prefix)
    {
        data::FileInfoStore infos(&session);
        data::StoredFileVersionStore versions(&session);
        data::ChunkInfoStore chunks(&session);
        data::BackupJobStore jobs(&session);
        for (int i = 0; i < files; ++i) {
            data::FileInfo file = store(makeFile("P", "/home/u/" + prefix + std::to_string(i)));
            ASSERT_TRUE(infos.getFileInfo(file.sourcePath, "P", file)) << infos.getLastError();
            data::StoredFileVersion version;
            version.status = data::StoredFileVersion::StatusStoring;
            ASSERT_TRUE(versions.addFileVersion(file, version)) << versions.getLastError();
            // The same two chunk IDs are used for each file, so from the second file on the
            // versions name chunks that the catalog has met before.
            for (char digit : {'a', 'b'}) {
                data::ChunkInfo chunk;
                chunk.dataGUID = test::chunkID(digit);
                chunk.size = 10;
                chunk.plainTextDigest_ = "digest";
                ASSERT_TRUE(chunks.addChunk(version, chunk)) << chunks.getLastError();
            }
            version.status = data::StoredFileVersion::StatusStored;
            ASSERT_TRUE(versions.updateStatusAndDates(version)) << versions.getLastError();
            data::BackupJobFile jobFile;
            jobFile.jobID = job.jobID;
            jobFile.fileInfoGUID = file.fileInfoGUID;
            jobFile.status = data::BackupJobFile::kDone;
            ASSERT_TRUE(jobs.setJobFileStatus(jobFile)) << jobs.getLastError();
            ASSERT_TRUE(infos.setHasChanged(file.fileInfoGUID, false)) << infos.getLastError();

            data::StoredFileVersion latest;
            data::ChunkInfoStore::ChunkList read;
            ASSERT_TRUE(infos.getFileInfo(file.fileInfoGUID, file));
            ASSERT_TRUE(versions.getLatestFileVersion(file.fileInfoGUID, latest));
            ASSERT_TRUE(chunks.getChunks(latest, read));
            ASSERT_EQ(2u, read.size());
        }
    }

    // Compiles counted over a backup of `files` files on a connection that
    // has nothing compiled yet.
    int compilesForBackupOf(int files, const std::string& prefix)
    {
        clearDirty();
        // Compiled statements are kept per session. Without this the second backup would find
        // those of the first and count fewer compiles.
        data::clearSessionStatements(session.impl());
        CompileCounter counter(data::sqliteHandleOf(session));
        backUp(files, prefix);
        // An ASSERT that fails in backUp leaves only backUp, not this method. Asking for more than
        // ten runs per file, so over 100 for ten files, keeps a backup that stopped early from
        // giving a count that looks good.
        EXPECT_GT(counter.runs(), files * 10);
        return counter.compiled();
    }

    data::BackupJob job;
};

TEST_F(StatementReuseTest, ABackupCompilesTheSameStatementsForFortyFilesAsForTen)
{
    // The prefixes differ because a plan may hold a path only once.
    const int forTen = compilesForBackupOf(10, "a");
    const int forForty = compilesForBackupOf(40, "b");
    // Two counts of 0 would also be equal, so the first must be above it.
    EXPECT_GT(forTen, 0);
    EXPECT_EQ(forTen, forForty);
}

// Why the stores don't rely on the framework's statements: a cached one is
// compiled again at every execution.
TEST_F(StatementReuseTest, TheFrameworksCachedStatementIsCompiledAgainAtEveryExecution)
{
    CompileCounter counter(data::sqliteHandleOf(session));
    for (int i = 0; i < 3; ++i) {
        data::CachedStatement statement = data::getCachedStatement(session, "SELECT COUNT(*) FROM FileInfo");
        // Starts at -1 so that the 0 of an empty table can be told from a variable that was not
        // written.
        int rows = -1;
        *statement, Poco::Data::Keywords::into(rows);
        statement->execute();
        EXPECT_EQ(0, rows);
    }
    EXPECT_EQ(3, counter.compiled());
}

TEST_F(StatementReuseTest, AStatementInUseIsCompiledAgainForANestedUseAndKeptOnlyOnce)
{
    sqlite3* db = data::sqliteHandleOf(session);
    // The total runs on through the process, so only differences from this value mean something.
    const std::uint64_t before = data::CompiledStatement::compileCount();
    {
        // The outer statement has delivered a row and is not finished, so it cannot be lent out:
        // the inner one with the same text needs a compile of its own. The outer then goes on to
        // its second row, undisturbed by the inner.
        data::CompiledStatement outer(db, "SELECT 1 UNION ALL SELECT 2");
        ASSERT_TRUE(outer.step());
        data::CompiledStatement inner(db, "SELECT 1 UNION ALL SELECT 2");
        ASSERT_TRUE(inner.step());
        int value = 0;
        inner.read(value);
        EXPECT_EQ(1, value);
        ASSERT_TRUE(outer.step());
        outer.read(value);
        EXPECT_EQ(2, value);
    }
    EXPECT_EQ(2u, data::CompiledStatement::compileCount() - before);
    // Both uses are over and one of the two statements was kept. Three more uses one after another
    // find it free, so the count stays at 2.
    for (int i = 0; i < 3; ++i) {
        data::CompiledStatement again(db, "SELECT 1 UNION ALL SELECT 2");
        again.execute();
    }
    EXPECT_EQ(2u, data::CompiledStatement::compileCount() - before);
}

TEST_F(StatementReuseTest, AFailingStatementIsAStoreErrorAndItsKeptStatementStaysUsable)
{
    store(makeFile("P", "/home/u/f"));
    data::FileInfoStore infos(&session);
    // The first record is new and the second repeats the stored one, so the error comes after an
    // insert that has already succeeded.
    std::vector<data::FileInfo> clash{makeFile("P", "/home/u/g"), makeFile("P", "/home/u/f")};
    EXPECT_FALSE(infos.createFileInfo(clash)) << "the second record repeats a plan and path";
    EXPECT_NE(std::string::npos, infos.getLastError().find("UNIQUE")) << infos.getLastError();
    EXPECT_EQ(1, count("FileInfo")) << "the first insert is rolled back with the second";
    // Inserts again after the failure, which works only if the kept insert statement was reset.
    EXPECT_TRUE(infos.createFileInfo(makeFile("P", "/home/u/h"))) << infos.getLastError();
    EXPECT_EQ(2, count("FileInfo"));
}

// A kept statement's extractor is used for row after row: whether a column is
// NULL is asked anew for each row, whatever the row before it held, and
// columns past the 64th are read as the first ones are.
TEST_F(StatementReuseTest, EachRowsNullsAreReadAfreshThroughAKeptStatement)
{
    // One v here and 69 from the loop make the seventy columns that WideRow expects.
    std::string wide = "SELECT v";
    for (int column = 1; column < 70; ++column)
        wide += ", v";
    session << "CREATE TABLE texts(n INTEGER PRIMARY KEY, v TEXT, i INT)", Poco::Data::Keywords::now;
    // NULLs alternate with values, so a NULL flag carried over from the row before gives a wrong
    // answer at once. The INT column stores the text '7' as the number 7.
    session << "INSERT INTO texts(v, i) VALUES('a', 5), (NULL, NULL), ('', 0), (NULL, NULL), ('b', '7')",
        Poco::Data::Keywords::now;
    using Text = Poco::Nullable<std::string>;
    using Number = Poco::Nullable<Poco::Int64>;
    using Small = Poco::Nullable<Poco::Int32>;
    for (int run = 0; run < 2; ++run) { // the second run meets the kept statement
        std::vector<Text> read;
        data::appendRows(session, "SELECT v FROM texts ORDER BY n", read);
        ASSERT_EQ(5u, read.size());
        EXPECT_EQ("a", read[0].value());
        EXPECT_TRUE(read[1].isNull());
        ASSERT_FALSE(read[2].isNull()) << "an empty text is no NULL";
        EXPECT_EQ("", read[2].value());
        EXPECT_TRUE(read[3].isNull());
        EXPECT_EQ("b", read[4].value());

        std::vector<Number> numbers;
        // The same SQL is read into three types, so one kept statement has to serve Int64, Int32
        // and text in turn.
        data::appendRows(session, "SELECT i FROM texts ORDER BY n", numbers);
        std::vector<Small> small;
        data::appendRows(session, "SELECT i FROM texts ORDER BY n", small);
        std::vector<Text> asText;
        data::appendRows(session, "SELECT i FROM texts ORDER BY n", asText);
        ASSERT_EQ(5u, numbers.size());
        ASSERT_EQ(5u, small.size());
        ASSERT_EQ(5u, asText.size());
        // In the order of the rows; the 0 in the middle must come back as a value, not as a NULL.
        const std::optional<int> expected[] = {5, std::nullopt, 0, std::nullopt, 7};
        for (std::size_t i = 0; i < 5; ++i) {
            ASSERT_EQ(!expected[i], numbers[i].isNull()) << "row " << i;
            ASSERT_EQ(!expected[i], small[i].isNull()) << "row " << i;
            ASSERT_EQ(!expected[i], asText[i].isNull()) << "row " << i;
            // Asking a Nullable for its value throws when it is null, so the values are compared
            // only where one is expected.
            if (expected[i]) {
                EXPECT_EQ(*expected[i], numbers[i].value()) << "a 0 is no NULL";
                EXPECT_EQ(*expected[i], small[i].value());
                EXPECT_EQ(std::to_string(*expected[i]), asText[i].value());
            }
        }

        data::CompiledStatement select(session, wide + " FROM texts ORDER BY n");
        // The same NULL pattern as in the inserted rows; the empty text of the third row counts as
        // a value.
        for (const bool null : {false, true, false, true, false}) {
            ASSERT_TRUE(select.step());
            // A new object for each row, so a wrong value can come only from the statement and not
            // from the row read before.
            WideRow row;
            select.read(row);
            for (const Text& value : row.columns)
                EXPECT_EQ(null, value.isNull());
        }
    }
}

} // namespace
