/*
 * Checks the identifier types from text parsing and ordering through random generation to the
 * digests derived from them, and also the chunk types and the stopwatch. The identifier tests
 * share one temporary environment per suite, which holds the stored machine id and the log file
 * that some expectations read back. The generator tests look for repeats within a block, between
 * blocks and across a fork. The stopwatch is driven by a replaceable tick source, so that a
 * counter wrap can be produced at will.
 */
#include "utils/Identifiers.h"

#include "XdgEnvironment.h"
#include "platform/TickCount.h"
#include "utils/Logging.h"
#include "utils/RegistrySettings.h"

#include <boost/lexical_cast.hpp>

#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <vector>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using zarv::DHTID;
using zarv::MachineID;
using zarv::UserID;
using zarv::VaultRingID;
using zarv::VRIdentifier;

// The three ids differ only in their eighth digit, so mixing up two of them changes the result of
// a comparison or digest.
const std::string kPool = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kMachine = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
const std::string kUser = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
const std::string kHex40 = "0123456789abcdef0123456789abcdef01234567";

class IdentifiersTest : public testing::Test {
protected:
    // The machine id must be stored before a test asks whether an identity is local, as the answer
    // depends on it. Logging writes below the environment's root, where logText looks for the
    // file.
    static void SetUpTestSuite()
    {
        env_ = std::make_unique<zarv::test::XdgEnvironment>();
        ASSERT_TRUE(zarv::setMachineRegistryString("machineGUID", kMachine));
        zarv::setupLogging("backup", env_->root() + "/");
    }
    // Destroys the environment at the end of the suite instead of leaving it to static destruction
    // at program exit.
    static void TearDownTestSuite() { env_.reset(); }

    // Reads the whole log from the start on each call, so a line found may stem from an earlier
    // test of the suite.
    static std::string logText()
    {
        std::ifstream in(env_->root() + "/vaultring_backup.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static inline std::unique_ptr<zarv::test::XdgEnvironment> env_;
};

TEST_F(IdentifiersTest, ParsesUuidTextsTolerantly)
{
    struct Case {
        std::string text;
        std::string expected; // text form after parsing
    };
    const std::string null = "00000000-0000-0000-0000-000000000000";
    const std::vector<Case> cases{
        {"00000001-0001-0001-0001-000000000001", "00000001-0001-0001-0001-000000000001"},
        {"00000001000100010001000000000001", null},                // no dashes
        {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", kPool},           // upper case
        {kPool + "trailing text", kPool},                          // beyond the 36th ignored
        {"zz000000-0000-0000-0000-0000000000x1", "00000000-0000-0000-0000-000000000001"}, // non-hex is 0
        {kPool.substr(0, 35), null},                               // too short
        {"6ba7b810-9dad-11d1-80b4+00c04fd430c8", null},            // dash missing at 23
        {"", null},
    };
    // The constructor and the free function must agree on each text, including the malformed ones,
    // which give the null id and no exception.
    for (const auto& c : cases) {
        EXPECT_EQ(VaultRingID(c.text).toString(), c.expected) << c.text;
        EXPECT_EQ(zarv::parseUUID(c.text).toString(), c.expected) << c.text;
    }
    EXPECT_EQ(UserID("00000001-0001-0001-0001-000000000001"), zarv::wellKnownID());
    EXPECT_TRUE(MachineID().isNull());
    EXPECT_FALSE(MachineID(kMachine).isNull());
}

TEST_F(IdentifiersTest, IdsOrderAsTheirLowerCaseTexts)
{
    // The set bits lie in different groups of the id, and values such as 80 against 7f would
    // change places if bytes were compared as signed numbers or in the machine's byte order.
    std::vector<std::string> texts{
        "80000000-0000-0000-0000-000000000000", "7fffffff-ffff-ffff-ffff-ffffffffffff",
        "00000000-8000-0000-0000-000000000000", "00000000-0000-0000-0000-ff0000000000",
        "00000000-0000-0000-8000-000000000000", "00000000-0000-0000-0000-010000000000",
        "00000000-0000-8000-0000-000000000000",
    };
    std::vector<MachineID> ids;
    for (const auto& text : texts)
        ids.emplace_back(text);
    // The texts and the ids are sorted independently, so equal sequences prove that both orders
    // are the same.
    std::sort(texts.begin(), texts.end());
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(ids[i].toString(), texts[i]);
}

TEST_F(IdentifiersTest, RandomUuidTextsAreVersionFourLowerCase)
{
    const std::string a = zarv::createRandomUuidString();
    const std::string b = zarv::createRandomUuidString();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version. Index 19
    // opens the fourth, where the variant bits allow only 8, 9, a or b.
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
    // Parsing and printing again gives lower case, so equality also rules out upper case digits in
    // the generated text.
    EXPECT_EQ(UserID(a).toString(), a);
    std::set<std::string> many;
    for (int i = 0; i < 1000; ++i)
        many.insert(zarv::createRandomUuidString());
    EXPECT_EQ(many.size(), 1000u);
    EXPECT_FALSE(zarv::newUserID().isNull());
}

TEST_F(IdentifiersTest, AnAscendingBlockHandsOutFreshVersionFourIdsInOrderAndDrawsAnewWhenUsedUp)
{
    const auto isVersionFour = [](const std::string& id) {
        return id.size() == 36u && id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos &&
               UserID(id).toString() == id;
    };
    zarv::AscendingUuidBlock block(500);
    // A block not yet drawn does not count as used up, so a caller cannot take usedUp as false to
    // mean that ids are ready.
    EXPECT_FALSE(block.usedUp()) << "nothing is drawn before the first id";
    std::vector<std::string> first;
    for (int i = 0; i < 500; ++i)
        first.push_back(block.next());
    EXPECT_TRUE(block.usedUp());
    EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
    EXPECT_TRUE(std::all_of(first.begin(), first.end(), isVersionFour));
    // One run of ids, next to each other in any index of them: all but the
    // last eight digits are the block's own.
    EXPECT_EQ(first.front().substr(0, 28), first.back().substr(0, 28));

    // The 500 ids are spent, so this call draws a second block by itself. The restart below then
    // abandons the rest of it.
    std::vector<std::string> second{block.next()};
    EXPECT_FALSE(block.usedUp());
    block.restart();
    for (int i = 0; i < 10; ++i)
        second.push_back(block.next());
    // The first entry comes from the block given up by the restart and may sort on either side of
    // the new one, so it is left out.
    EXPECT_TRUE(std::is_sorted(second.begin() + 1, second.end())) << "a restart draws a new block";
    std::set<std::string> all(first.begin(), first.end());
    all.insert(second.begin(), second.end());
    // 500 ids from the first block and 1 + 10 from the later two: 511 different texts if none
    // repeats.
    EXPECT_EQ(all.size(), first.size() + second.size());
    // Blocks are drawn apart, as random ids are, not counted on from the last.
    std::set<std::string> starts;
    // Two hex digits have 256 values, so 64 independent draws give about 57 different starts on
    // average. Blocks counted on from each other would share nearly all of theirs, far below the
    // bound of 20.
    for (int i = 0; i < 64; ++i) {
        zarv::AscendingUuidBlock other(2);
        starts.insert(other.next().substr(0, 2));
    }
    EXPECT_GT(starts.size(), 20u);
}

// A forked child draws its own bytes, not the ones its parent's thread had
// read ahead (a block of ids is drawn in one read).
TEST_F(IdentifiersTest, AForkedChildDrawsOtherIdsThanItsParent)
{
    zarv::createRandomUuidString(); // the parent's stream has bytes read ahead
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // Mixes both generators, 16 ids from a block and 16 single ones, so that each way of drawing
    // is covered. The result is 32 ids of 36 characters, 1152 in all, without separators.
    const auto draw = [] {
        zarv::AscendingUuidBlock block(16);
        std::string ids;
        for (int i = 0; i < 16; ++i)
            ids += block.next() + zarv::createRandomUuidString();
        return ids;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string ids = draw();
        // The text fits into the pipe's buffer, so the child can finish without waiting for the
        // parent to read. It leaves by _exit, which skips the exit handlers and buffers inherited
        // from the test program.
        const bool written = ::write(ends[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(ends[1]);
    const std::string mine = draw();
    std::string childs(mine.size(), '\0');
    std::size_t got = 0;
    // A pipe may deliver the text in pieces, so reading goes on until the full length is there.
    // The parent has closed its own write end; otherwise a child that died early would leave this
    // loop waiting instead of seeing the end of data.
    for (ssize_t n; got < childs.size() && (n = ::read(ends[0], childs.data() + got, childs.size() - got)) > 0;)
        got += static_cast<std::size_t>(n);
    ::close(ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, mine.size());
    std::set<std::string> all;
    // The cast makes both pointers const, as the list needs a single element type.
    for (const std::string* ids : {&mine, static_cast<const std::string*>(&childs)})
        for (std::size_t at = 0; at < ids->size(); at += 36)
            all.insert(ids->substr(at, 36));
    EXPECT_EQ(all.size(), 64u) << "no id of the child repeats one of its parent's";
}

TEST_F(IdentifiersTest, IdentityNameIsTheDigestOfMachineUserAndPoolTexts)
{
    // The constructor takes pool, user, machine, while the digest below joins the texts in the
    // order machine, user, pool.
    const VRIdentifier identity{VaultRingID(kPool), UserID(kUser), MachineID(kMachine)};
    EXPECT_TRUE(identity.isValid());
    // SHA-1 of machine + user + pool texts, without separators.
    EXPECT_EQ(identity.toString(), "3f4dd9aacc981f6fd8fccba7e3516a4d9127c178");

    // One null id is enough to make the identity invalid, and an invalid identity gives an empty
    // name and not the digest of a null text.
    const VRIdentifier noUser{VaultRingID(kPool), UserID(), MachineID(kMachine)};
    EXPECT_FALSE(noUser.isValid());
    EXPECT_EQ(noUser.toString(), "");
    EXPECT_EQ(VRIdentifier().toString(), "");
}

TEST_F(IdentifiersTest, IdentitiesCompareOnAllThreeIds)
{
    // Only the machine ids differ, so a comparison that left them out would call the two equal.
    const VRIdentifier a{VaultRingID(kPool), UserID(kUser), MachineID("00000000-0000-0000-0000-000000000001")};
    const VRIdentifier b{VaultRingID(kPool), UserID(kUser), MachineID("00000000-0000-0000-0000-000000000002")};
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);

    // The pool id decides before the user id.
    const VRIdentifier smallPool{VaultRingID("00000000-0000-0000-0000-000000000001"),
                                 UserID("ffffffff-0000-0000-0000-000000000000"), MachineID(kMachine)};
    const VRIdentifier largePool{VaultRingID("00000000-0000-0000-0000-000000000002"),
                                 UserID("00000000-0000-0000-0000-000000000001"), MachineID(kMachine)};
    // The user ids are ordered the other way round, ffffffff against 00000000, so this holds only
    // if the pool id is compared first.
    EXPECT_TRUE(smallPool < largePool);

    VRIdentifier copy;
    copy = b;
    EXPECT_TRUE(copy == b);
}

TEST_F(IdentifiersTest, LocalIdentityCarriesThisMachinesId)
{
    // The machine id equals the one stored in the suite's setup. The second identity uses another
    // id in that place and must not count as local.
    EXPECT_TRUE(VRIdentifier(VaultRingID(kPool), UserID(kUser), MachineID(kMachine)).isLocalID());
    EXPECT_FALSE(VRIdentifier(VaultRingID(kPool), UserID(kUser), MachineID(kUser)).isLocalID());
}

TEST_F(IdentifiersTest, RingPositionsAreDigestsOfTheIdTexts)
{
    EXPECT_EQ(MachineID(kMachine).sha1Text(), "23069e1992188ae49815d8ceaade97dfab734735");
    EXPECT_EQ(zarv::makeDHTID(MachineID(kMachine)).str(), "23069e1992188ae49815d8ceaade97dfab734735");
    // The digest covers the text alone and not the kind of id, so a user and a machine with the
    // same text share a position.
    EXPECT_EQ(zarv::makeDHTID(UserID(kMachine)), zarv::makeDHTID(MachineID(kMachine)));
}

TEST_F(IdentifiersTest, DhtIdFromDigestBytesIsTheirLowerCaseHex)
{
    std::vector<unsigned char> digest(20);
    // The sum passes 0xff at index 16 and the cast keeps the low byte, so the digest runs f0 to ff
    // and then 00 to 03. That covers high values as well as bytes that need a leading zero.
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<unsigned char>(0xf0 + i);
    const DHTID id(digest);
    EXPECT_EQ(id.str(), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00010203");
    EXPECT_TRUE(id.isValid());

    std::vector<unsigned char> back;
    EXPECT_TRUE(id.toBytes(back));
    EXPECT_EQ(back, digest);
}

TEST_F(IdentifiersTest, DhtIdRejectsWrongLengthsAndNonHexTexts)
{
    struct Case {
        std::string text;
        std::string logLine;
    };
    // The last text has the right length of 40 and gets past the length check. Its '/' is the
    // character just before '0', which catches a digit range that starts one too low.
    const std::vector<Case> cases{
        {kHex40.substr(0, 39), "strVal.size():[39], needs to be:[40]"},
        {kHex40 + "8", "strVal.size():[41], needs to be:[40]"},
        {"", "strVal.size():[0], needs to be:[40]"},
        {std::string(39, 'a') + "/", "not a hex digit"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(DHTID(c.text).isValid()) << c.text;
        EXPECT_EQ(DHTID(c.text).str(), "");

        // Starts from a valid value to show that a refused text leaves the object as it was.
        DHTID existing(kHex40);
        EXPECT_FALSE(existing._fromString(c.text));
        EXPECT_EQ(existing.str(), kHex40);
        EXPECT_NE(logText().find(c.logLine), std::string::npos) << c.logLine;
    }
    EXPECT_NE(logText().find("DHTID::_fromString: strVal empty or not long enough. strVal.size():[39], needs to be:[40]"),
              std::string::npos);
}

TEST_F(IdentifiersTest, DhtIdsCompareAsPlainTexts)
{
    std::string upper = kHex40;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const DHTID lower(kHex40);
    const DHTID upperId(upper);
    EXPECT_TRUE(upperId.isValid());
    EXPECT_NE(lower, upperId);
    // The texts first differ at index 10, 'A' (0x41) against 'a' (0x61), so the upper case id
    // sorts first. Both are valid and stand for the same digits, yet they are not equal.
    EXPECT_TRUE(upperId < lower);
    EXPECT_EQ(DHTID(kHex40), lower);
}

TEST_F(IdentifiersTest, ChunkTypesClampAndName)
{
    struct Case {
        std::int32_t value;
        zarv::ChunkType clamped;
        const char* name;
    };
    // 1 lies within the range and passes through unclamped, though it has no name of its own. The
    // values tested outside 0 to 4, negative ones included, become ChunkTypeUnknown.
    const std::vector<Case> cases{
        {0, zarv::ChunkTypeData, "Data"},
        {1, static_cast<zarv::ChunkType>(1), "Unknown"},
        {2, zarv::ChunkTypeBackupDatabase, "Backup Database"},
        {3, zarv::ChunkTypeMainUserProfile, "Main User Profile"},
        {4, zarv::ChunkTypeEmailMapping, "Email addressing mapping"},
        {5, zarv::ChunkTypeUnknown, "Unknown"},
        {7, zarv::ChunkTypeUnknown, "Unknown"},
        {9, zarv::ChunkTypeUnknown, "Unknown"},
        {-1, zarv::ChunkTypeUnknown, "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zarv::clampChunkType(c.value), c.clamped) << c.value;
        EXPECT_EQ(zarv::chunkTypeName(c.value), c.name) << c.value;
        EXPECT_EQ(zarv::chunkTypeFromString(std::to_string(c.value)), c.clamped) << c.value;
    }
    // Numbers out of range are clamped, but a text that is no number at all is reported by an
    // exception.
    EXPECT_THROW(zarv::chunkTypeFromString("two"), boost::bad_lexical_cast);
}

// The tick source is a plain function pointer and can carry no state, so the fake time has to be a
// global.
std::atomic<std::uint32_t> fakeTicks{0};
std::uint32_t fakeTickCount()
{
    return fakeTicks.load();
}

class FakeTickCount {
public:
    explicit FakeTickCount(std::uint32_t start)
    {
        // The start value is set before the source is installed, so the first reading is already
        // the chosen one.
        fakeTicks = start;
        zarv::platform::setTickCountSource(&fakeTickCount);
    }
    // Takes the fake source out again, which the test of the real tick count relies on.
    ~FakeTickCount() { zarv::platform::setTickCountSource(nullptr); }
    void advance(std::uint32_t ms) { fakeTicks += ms; }
};

TEST(AbsTimeTest, ElapsedSurvivesAWrapOfTheTickCount)
{
    // The counter is 0x100 ticks short of its wrap. Advancing by 256 + 500 leaves it at 500, and
    // 500 - 0xffffff00 in unsigned 32-bit arithmetic is 756.
    FakeTickCount ticks(0xffffff00u);
    zarv::AbsTime watch;
    ticks.advance(0x100 + 500); // wraps past zero
    EXPECT_EQ(watch.elapsed(), 756u);
    EXPECT_EQ(watch.stop(), 756u);
    ticks.advance(1000);
    EXPECT_EQ(watch.elapsed(), 756u); // stopped

    // Makes the stopped watch run again from the present tick, dropping the 756 and the 1000 that
    // passed meanwhile.
    watch.restart();
    ticks.advance(20);
    EXPECT_EQ(watch.elapsed(), 20u);

    // The new object takes over the running measurement and its start, while the old one reads 0.
    zarv::AbsTime moved(std::move(watch));
    EXPECT_EQ(moved.elapsed(), 20u);
    EXPECT_EQ(watch.elapsed(), 0u); // NOLINT(bugprone-use-after-move): a moved-from stopwatch holds no state
}

TEST(AbsTimeTest, RealTickCountMovesForward)
{
    const std::uint32_t before = zarv::platform::tickCount();
    zarv::AbsTime watch;
    // The bound is wide so that a slow machine does not fail the test. A counter going backwards
    // would still be caught, as the unsigned difference becomes huge.
    EXPECT_LT(watch.elapsed(), 60'000u);
    EXPECT_LT(zarv::platform::tickCount() - before, 60'000u);
}

} // namespace
