#include "sqliteutils/ColumnBinding.h"
#include "sqliteutils/SqliteConnector.h"

#include <Poco/Data/Session.h>
#include <Poco/DateTime.h>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace Poco::Data::Keywords;

namespace zarv::data::test {

// A record with one column of every kind the binding rules cover.
struct Sample {
    std::string name = "unnamed";
    Poco::DateTime when{2001, 2, 3, 4, 5, 6};
    std::uint64_t size = 7;
    MachineID machine;
    DHTID chunk;
    int count = -1;
    bool flag = true;
    bool valid = false;
};

} // namespace zarv::data::test

namespace Poco::Data {
template <>
class TypeHandler<zarv::data::test::Sample> {
public:
    static std::size_t size() { return 7; }
    static void bind(std::size_t pos, const zarv::data::test::Sample& s, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir)
    {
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
        s.valid = true;
    }
};
} // namespace Poco::Data

namespace zarv::data::test {
namespace {

class ColumnBindingTest : public ::testing::Test {
protected:
    ColumnBindingTest() : session((registerPooledSqliteConnector(), "SQLite"), ":memory:")
    {
        session << "CREATE TABLE s(name TEXT, at INTEGER, size INTEGER, machine TEXT, chunk TEXT, n INTEGER, f INTEGER)",
            now;
    }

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

TEST_F(ColumnBindingTest, EmptyValuesBindAsNullAndReadBackAsDefaults)
{
    Sample empty;
    empty.name.clear();
    session << "INSERT INTO s VALUES(?,?,?,?,?,?,?)", use(empty), now;
    EXPECT_EQ(columnTypes(), "null,integer,integer,null,null");

    session << "UPDATE s SET at = NULL, size = NULL, n = NULL, f = NULL", now;
    Sample read;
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
    session << "INSERT INTO s(name, at, size, machine) VALUES(?,?,?,?)", bind(dbText("")), bind(dbDate(before1970)),
        bind(dbUInt64(1ull << 63)), bind(dbId(MachineID())), now;
    EXPECT_EQ(columnTypes(), "null,integer,integer,null,null");

    Poco::Int64 seconds = 0;
    Poco::UInt64 size = 0;
    session << "SELECT at, size FROM s", into(seconds), into(size), now;
    EXPECT_EQ(seconds, -1);
    EXPECT_EQ(fromDbSeconds(seconds), before1970);
    EXPECT_EQ(size, 1ull << 63);
}

} // namespace
} // namespace zarv::data::test
