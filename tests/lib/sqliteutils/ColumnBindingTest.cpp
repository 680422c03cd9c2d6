/*
 * Writes records and single values through Poco statements into in-memory SQLite tables and reads
 * them back, to pin down how each kind of column is stored and what NULL or an empty text turns
 * into. Two TypeHandler specialisations let a whole struct fill a run of placeholders or columns:
 * bind, prepare and extract go through the fields in the same order, and extract has a default for
 * each. One fixture owns the connection and a table of seven columns; a second one derives from it
 * and adds a one-column table for trying identifiers case by case.
 */
#include "sqliteutils/ColumnBinding.h"
#include "sqliteutils/SqliteConnector.h"
#include "TraceCapture.h"

#include <Poco/Data/Session.h>
#include <Poco/DateTime.h>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace Poco::Data::Keywords;

namespace zarv::data::test {

// A record with one column of every kind the binding rules cover.
struct Sample {
    // The initial values differ from zero and empty, so a field that fell back to its default can
    // be told from one that was merely cleared.
    std::string name = "unnamed";
    Poco::DateTime when{2001, 2, 3, 4, 5, 6};
    std::uint64_t size = 7;
    MachineID machine;
    DHTID chunk;
    int count = -1;
    bool flag = true;
    // Not a column: extract sets it to show that a row was read.
    bool valid = false;
};

} // namespace zarv::data::test

namespace Poco::Data {
template <>
class TypeHandler<zarv::data::test::Sample> {
public:
    // The number of columns the record takes up. It must equal the number of fields streamed in
    // bind, prepare and extract; valid is not counted.
    static std::size_t size() { return 7; }
    static void bind(std::size_t pos, const zarv::data::test::Sample& s, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir)
    {
        // Fields are written by position, so this order must match the columns of table s and the
        // order in extract.
        zarv::data::ColumnWriter(pos, binder, dir) << s.name << s.when << s.size << s.machine << s.chunk << s.count
                                                   << s.flag;
    }
    static void prepare(std::size_t pos, const zarv::data::test::Sample& s, AbstractPreparator::Ptr preparator)
    {
        zarv::data::ColumnPreparer(pos, preparator) << s.name << s.when << s.size << s.machine << s.chunk
                                                    << s.count << s.flag;
    }
    static void extract(std::size_t pos, zarv::data::test::Sample& s, const zarv::data::test::Sample& def,
                        AbstractExtractor::Ptr extractor)
    {
        zarv::data::ColumnReader(pos, extractor)
            .read(s.name, def.name)
            .read(s.when, def.when)
            .read(s.size, def.size)
            .read(s.machine, def.machine)
            .read(s.chunk, def.chunk)
            .read(s.count, def.count)
            .read(s.flag, def.flag);
        // Set for every extracted row, even when all its columns were NULL and gave defaults.
        s.valid = true;
    }
};
} // namespace Poco::Data

namespace zarv::data::test {
namespace {

class ColumnBindingTest : public ::testing::Test {
protected:
    // The comma operator registers the connector before the session member is built; the
    // constructor body would be too late for that.
    ColumnBindingTest() : session((registerPooledSqliteConnector(), "SQLite"), ":memory:")
    {
        session << "CREATE TABLE s(name TEXT, at INTEGER, size INTEGER, machine TEXT, chunk TEXT, n INTEGER, f INTEGER)",
            now;
    }

    // Gives the storage class of the first five columns, such as "text,integer,integer,text,text".
    // typeof returns the text 'null' for NULL, so the joined string itself never becomes NULL.
    std::string columnTypes()
    {
        std::string types;
        session << "SELECT typeof(name)||','||typeof(at)||','||typeof(size)||','||typeof(machine)||','||typeof(chunk) "
                   "FROM s",
            into(types), now;
        return types;
    }

    Poco::Data::Session session;
};

TEST_F(ColumnBindingTest, RecordRoundTripsThroughTheRules)
{
    Sample written;
    written.name = "plan";
    written.when = Poco::DateTime(2024, 5, 6, 7, 8, 9, 123, 456); // sub-second part is dropped
    // SQLite integers are signed and 64 bits wide, so this value does not fit as a positive
    // number. It must still be stored as an integer, not a real, and come back unchanged.
    written.size = std::numeric_limits<std::uint64_t>::max();
    written.machine = MachineID("0f0e0d0c-0b0a-0908-0706-050403020100");
    written.chunk = DHTID(std::string(40, 'a'));
    written.count = 42;
    written.flag = false;
    session << "INSERT INTO s VALUES(?,?,?,?,?,?,?)", use(written), now;

    EXPECT_EQ(columnTypes(), "text,integer,integer,text,text");
    Poco::Int64 seconds = 0;
    std::string machineText;
    session << "SELECT at, machine FROM s", into(seconds), into(machineText), now;
    // Dates are stored as whole seconds since 1970, so the 123 ms and 456 µs given above are gone.
    EXPECT_EQ(seconds, Poco::DateTime(2024, 5, 6, 7, 8, 9).timestamp().epochTime());
    EXPECT_EQ(machineText, "0f0e0d0c-0b0a-0908-0706-050403020100");

    Sample read;
    session << "SELECT * FROM s", into(read), now;
    EXPECT_TRUE(read.valid);
    EXPECT_EQ(read.name, "plan");
    EXPECT_EQ(read.when, Poco::DateTime(2024, 5, 6, 7, 8, 9));
    EXPECT_EQ(read.size, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(read.machine, written.machine);
    EXPECT_EQ(read.chunk, written.chunk);
    EXPECT_EQ(read.count, 42);
    EXPECT_FALSE(read.flag);
}

TEST_F(ColumnBindingTest, EmptyTextsBindAsNullIdsAsTextAndReadBackAsDefaults)
{
    Sample empty;
    empty.name.clear();
    session << "INSERT INTO s VALUES(?,?,?,?,?,?,?)", use(empty), now;
    EXPECT_EQ(columnTypes(), "null,integer,integer,text,text");

    // machine and chunk keep the text that was bound for them, so the read below meets NULL in the
    // plain columns and empty ids in the other two.
    session << "UPDATE s SET at = NULL, size = NULL, n = NULL, f = NULL", now;
    Sample read;
    // Must be overwritten: a NULL name gives the default of a fresh Sample, "unnamed", and does
    // not leave the old value in place.
    read.name = "something else";
    session << "SELECT * FROM s", into(read), now;
    const Sample fresh;
    EXPECT_EQ(read.name, fresh.name);
    EXPECT_EQ(read.when, fresh.when);
    EXPECT_EQ(read.size, fresh.size);
    EXPECT_TRUE(read.machine.isNull());
    EXPECT_FALSE(read.chunk.isValid());
    EXPECT_EQ(read.count, fresh.count);
    EXPECT_EQ(read.flag, fresh.flag);
}

TEST_F(ColumnBindingTest, AdHocValuesFollowTheSameRules)
{
    const Poco::DateTime before1970(1969, 12, 31, 23, 59, 59);
    // The date is one second before the epoch and so is stored as -1, and 1 << 63 is the first
    // value beyond the signed range. chunk is not in the column list, which is why its type is
    // null below.
    session << "INSERT INTO s(name, at, size, machine) VALUES(?,?,?,?)", bind(dbText("")), bind(dbDate(before1970)),
        bind(dbUInt64(1ull << 63)), bind(dbId(MachineID())), now;
    EXPECT_EQ(columnTypes(), "null,integer,integer,text,null");

    Poco::Int64 seconds = 0;
    Poco::UInt64 size = 0;
    session << "SELECT at, size FROM s", into(seconds), into(size), now;
    EXPECT_EQ(seconds, -1);
    EXPECT_EQ(fromDbSeconds(seconds), before1970);
    EXPECT_EQ(size, 1ull << 63);
}

// The identifier column rules, one column per case: `stored` is put into the
// column as SQL text, then read into a value whose default is `def`.
class IdentifierColumnTest : public ColumnBindingTest {
protected:
    // The column has no declared type and so converts nothing: typeof shows exactly what the
    // binding chose. The base constructor has already opened the session.
    IdentifierColumnTest() { session << "CREATE TABLE ids(v)", now; }

    // Leaves exactly one row. The argument is pasted in as SQL, so callers write their own quotes:
    // NULL and '' are different cases.
    void store(const std::string& sql)
    {
        session << "DELETE FROM ids", now;
        session << "INSERT INTO ids VALUES(" + sql + ")", now;
    }

    // Passes def as the fallback for the column. With a non-null def, a result equal to def can be
    // told from a null id that was really read.
    template <class T>
    T readBack(const T& def)
    {
        T value = def;
        session << "SELECT v FROM ids", into(value, Poco::Data::Position(0), def), now;
        return value;
    }

    // Joins type and value, as in "integer:4". coalesce keeps a NULL from turning the whole result
    // into NULL: it gives "null:", while an empty text gives "text:".
    std::string storedText()
    {
        std::string text;
        session << "SELECT typeof(v) || ':' || coalesce(v, '') FROM ids", into(text), now;
        return text;
    }
};

// None of these ids is null, so as defaults they cannot be confused with the null id a read may
// give.
const MachineID kMachine("0f0e0d0c-0b0a-0908-0706-050403020100");
const UserID kUser("10000000-2000-3000-4000-500000000000");
const VaultRingID kPool("a0000000-b000-c000-d000-e00000000000");
const DHTID kChunk(std::string(40, 'c'));
const std::string kZeroUuid = "00000000-0000-0000-0000-000000000000";

TEST_F(IdentifierColumnTest, UuidIdsBindTheirTextAndReadByTheirOwnRules)
{
    session << "INSERT INTO ids VALUES(?)", bind(kMachine), now;
    EXPECT_EQ(storedText(), "text:" + kMachine.toString());
    EXPECT_EQ(readBack(MachineID()), kMachine);

    session << "DELETE FROM ids", now;
    // A null MachineID is written as the all-zero UUID and not as NULL, so reading it gives the
    // null id even though kMachine is offered as default.
    session << "INSERT INTO ids VALUES(?)", bind(MachineID()), now;
    EXPECT_EQ(storedText(), "text:" + kZeroUuid);
    EXPECT_TRUE(readBack(kMachine).isNull());

    struct Case {
        const char* stored;
        bool givesDefault;
    };
    // MachineID and UserID: NULL gives the default, '' the null id.
    for (const Case& c : {Case{"NULL", true}, Case{"''", false}}) {
        store(c.stored);
        EXPECT_EQ(readBack(kUser), c.givesDefault ? kUser : UserID()) << c.stored;
        EXPECT_EQ(readBack(kMachine), c.givesDefault ? kMachine : MachineID()) << c.stored;
    }
    // VaultRingID and DHTID: both give the default.
    for (const char* stored : {"NULL", "''"}) {
        store(stored);
        EXPECT_EQ(readBack(kPool), kPool) << stored;
        EXPECT_EQ(readBack(kChunk), kChunk) << stored;
    }
}

TEST_F(IdentifierColumnTest, DhtIdsBindTheirTextEvenWhenEmpty)
{
    session << "INSERT INTO ids VALUES(?)", bind(DHTID()), now;
    EXPECT_EQ(storedText(), "text:");
    // One character short of the 40 a DHTID needs. Such text gives an invalid id and not the
    // default, unlike NULL or ''.
    store("'" + std::string(39, 'a') + "'");
    // Has to exist before the read, since the message it counts is written while the text is
    // parsed.
    zarv::test::TraceCapture trace;
    EXPECT_FALSE(readBack(kChunk).isValid());
    EXPECT_EQ(trace.count("DHTID::_fromString: strVal empty or not long enough. strVal.size():[39], needs to be:[40]"),
              1u);
}

TEST_F(IdentifierColumnTest, ChunkTypesAreClamped)
{
    // 1 is kept, while 5, 7 and -1 all become ChunkTypeUnknown. NULL is not clamped: it takes the
    // default passed to readBack.
    const std::pair<std::string, ChunkType> cases[] = {
        {"1", ChunkType(1)}, {"5", ChunkTypeUnknown}, {"7", ChunkTypeUnknown}, {"-1", ChunkTypeUnknown},
        {"NULL", ChunkTypeMainUserProfile}};
    for (const auto& [stored, expected] : cases) {
        store(stored);
        EXPECT_EQ(readBack(ChunkTypeMainUserProfile), expected) << stored;
    }
    session << "DELETE FROM ids", now;
    session << "INSERT INTO ids VALUES(?)", bind(ChunkTypeEmailMapping), now;
    EXPECT_EQ(storedText(), "integer:4");
}

TEST_F(IdentifierColumnTest, BulkReadsFollowTheSameRules)
{
    session << "DELETE FROM ids", now;
    for (const std::string& stored : {"'" + kChunk.str() + "'", std::string("NULL"), std::string("''")})
        session << "INSERT INTO ids VALUES(" + stored + ")", now;
    // No default is given for the elements here, so NULL and '' both end as an invalid DHTID.
    // Ordering by rowid keeps the insertion order that the indexes below rely on.
    std::vector<DHTID> chunks;
    session << "SELECT v FROM ids ORDER BY rowid", into(chunks), now;
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0], kChunk);
    EXPECT_FALSE(chunks[1].isValid());
    EXPECT_FALSE(chunks[2].isValid());
}

// A record of three identifiers and two plain fields.
struct Triple {
    // The plain name stands between the identifiers, so an identifier that took the wrong number
    // of columns would shift the fields after it.
    MachineID machine;
    UserID user;
    std::string name;
    DHTID chunk;
    int count = 0;
};

} // namespace
} // namespace zarv::data::test

namespace Poco::Data {
template <>
class TypeHandler<zarv::data::test::Triple> {
public:
    static std::size_t size()
    {
        // Adds up the handlers of the ids instead of assuming their widths: three columns for the
        // ids plus one each for name and count make 5.
        return TypeHandler<zarv::MachineID>::size() + TypeHandler<zarv::UserID>::size() + 1 +
               TypeHandler<zarv::DHTID>::size() + 1;
    }
    static void bind(std::size_t pos, const zarv::data::test::Triple& t, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir)
    {
        zarv::data::ColumnWriter(pos, binder, dir) << t.machine << t.user << t.name << t.chunk << t.count;
    }
    static void prepare(std::size_t pos, const zarv::data::test::Triple& t, AbstractPreparator::Ptr preparator)
    {
        zarv::data::ColumnPreparer(pos, preparator) << t.machine << t.user << t.name << t.chunk << t.count;
    }
    static void extract(std::size_t pos, zarv::data::test::Triple& t, const zarv::data::test::Triple& def,
                        AbstractExtractor::Ptr extractor)
    {
        // The order must be the one used in bind, because values are matched to fields by position
        // alone.
        zarv::data::ColumnReader(pos, extractor)
            .read(t.machine, def.machine)
            .read(t.user, def.user)
            .read(t.name, def.name)
            .read(t.chunk, def.chunk)
            .read(t.count, def.count);
    }
};
} // namespace Poco::Data

namespace zarv::data::test {
namespace {

TEST_F(ColumnBindingTest, ARecordOfThreeIdsAndTwoPlainFieldsSpansFivePositions)
{
    EXPECT_EQ(Poco::Data::TypeHandler<Triple>::size(), 5u);
    session << "CREATE TABLE t(m, u, n, c, k)", now;
    Triple written{kMachine, kUser, "x", kChunk, 9};
    session << "INSERT INTO t VALUES(?,?,?,?,?)", use(written), now;
    // Reads through a container, so the record handler is used for an element and not for a single
    // bound variable.
    std::vector<Triple> read;
    session << "SELECT * FROM t", into(read), now;
    ASSERT_EQ(read.size(), 1u);
    // machine and user are both UUID texts, so only their different values would show that the two
    // columns had been swapped.
    EXPECT_EQ(read[0].machine, kMachine);
    EXPECT_EQ(read[0].user, kUser);
    EXPECT_EQ(read[0].chunk, kChunk);
    EXPECT_EQ(read[0].count, 9);
}

} // namespace
} // namespace zarv::data::test
