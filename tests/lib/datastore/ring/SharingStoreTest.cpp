/*
 * Tests the stores that record which user shares how much from which machine and what each user is
 * called. Rows are written through SharingStore and UserNameStore on one session and read back
 * through their queries or with plain SQL. The user queries join the two kinds of data, so the
 * tests cover a user without a name as well as sharing counts of zero. The last two tests prepare
 * states the setters do not produce: an unreadable machine id and an older schema version.
 */
#include "RingTestSupport.h"

#include "datastore/SchemaVersion.h"
#include "datastore/ring/users/SharingStore.h"
#include "datastore/ring/users/UserNameStore.h"

using zarv::data::Sharing;
using zarv::data::SharingStore;
using zarv::data::UserNameEntry;
using zarv::data::UserNameStore;

using namespace Poco::Data::Keywords;

namespace {

const zarv::UserID kUser("00000003-0003-0003-0003-000000000003");
// This user never gets a row in Usernames, so it stands for a user known from sharing alone.
const zarv::UserID kNameless("00000004-0004-0004-0004-000000000004");

class SharingStoreTest : public zarv::test::RingFixture {
protected:
    void share(const zarv::MachineID& machine, const zarv::UserID& user, std::int32_t count,
               const std::string& name = "host") {
        Sharing s;
        s.machineID = machine;
        s.machineName = name;
        s.userID = user;
        s.sharingCount = count;
        ASSERT_TRUE(sharing.setSharing(s)) << sharing.getLastError();
    }

    void name(const zarv::UserID& user, const std::string& email, const std::string& display) {
        UserNameEntry entry;
        entry.userID = user;
        entry.userName = email;
        entry.displayName = display;
        ASSERT_TRUE(names.setUserName(entry)) << names.getLastError();
    }

    // Keeps the order of the list, so comparisons of the result also check the order in which the
    // machines are returned.
    static std::vector<zarv::MachineID> ids(const std::list<zarv::MachineIDAndName>& machines) {
        std::vector<zarv::MachineID> out;
        for (const zarv::MachineIDAndName& m : machines) {
            out.push_back(m.machineID);
        }
        return out;
    }

    // Both stores are constructed before SetUp creates the tables. They point at the base class's
    // session, which is destroyed after them.
    SharingStore sharing{&session};
    UserNameStore names{&session};
    zarv::MachineID first = newMachineID();
    zarv::MachineID second = newMachineID();
};

TEST_F(SharingStoreTest, SettingARowTwiceKeepsOneRowWithTheSecondValues) {
    name(kUser, "a@example.com", "A");
    // The second call for the same user replaces the email and the display name and adds no second
    // row.
    name(kUser, "b@example.com", "B");
    UserNameEntry entry;
    ASSERT_TRUE(names.getUserName(kUser, entry));
    EXPECT_TRUE(entry.found);
    EXPECT_EQ(entry.userID, kUser);
    EXPECT_EQ(entry.userName, "b@example.com");
    EXPECT_EQ(entry.displayName, "B");
    EXPECT_EQ(count("SELECT COUNT(*) FROM Usernames"), 1);

    share(first, kUser, 1, "old");
    share(first, kUser, 3, "new");
    EXPECT_EQ(count("SELECT COUNT(*) FROM Sharing"), 1);
    // count() returns the first integer of whatever query it is given; here that is the stored
    // sharing count and not a number of rows.
    EXPECT_EQ(count("SELECT sharingCount FROM Sharing"), 3);

    UserNameEntry unknown;
    // An unknown user is not an error: the call returns true and leaves found false.
    ASSERT_TRUE(names.getUserName(kNameless, unknown));
    EXPECT_FALSE(unknown.found);
}

TEST_F(SharingStoreTest, MachinesAndSharingUsersFollowTheCounts) {
    name(kUser, "a@example.com", "A");
    // A count of 0 keeps the machine among the user's machines but leaves it out of the sharing
    // machines. The second machine, with a count of 2, appears in both.
    share(first, kUser, 0, "first");
    share(second, kUser, 2, "second");
    share(first, kNameless, 1);

    std::list<zarv::MachineIDAndName> machines;
    ASSERT_TRUE(sharing.getUserMachines(kUser, machines));
    EXPECT_EQ(ids(machines), (std::vector<zarv::MachineID>{first, second}));
    machines.clear();
    ASSERT_TRUE(sharing.getUserSharingMachines(kUser, machines));
    ASSERT_EQ(ids(machines), std::vector<zarv::MachineID>{second});
    EXPECT_EQ(machines.front().hostname, "second");

    std::list<zarv::data::SharingUser> users;
    ASSERT_TRUE(sharing.getSharingUsers(users)) << sharing.getLastError();
    ASSERT_EQ(users.size(), 2u);
    for (const zarv::data::SharingUser& user : users) {
        // The check goes by user id and so assumes no order. A user without a name must still be
        // listed, with empty email and name.
        const bool named = user.id == kUser;
        EXPECT_EQ(user.email, named ? "a@example.com" : "");
        EXPECT_EQ(user.name, named ? "A" : "");
    }
}

TEST_F(SharingStoreTest, AMachineRowWithoutAUuidReadsAsTheDefaultRecord) {
    // Plain SQL is used because share() takes a MachineID and could not pass this text on.
    session << "INSERT INTO Sharing(MachineID, MachineName, UserID, sharingCount) VALUES ('not a uuid', 'host', ?, 1)",
        bind(kUser.toString()), now;
    std::list<zarv::MachineIDAndName> machines;
    ASSERT_TRUE(sharing.getUserMachines(kUser, machines));
    ASSERT_EQ(machines.size(), 1u);
    EXPECT_TRUE(machines.front().machineID.isNull());
    // The row still counts as one machine, but the whole record falls back to its defaults: even
    // the valid name 'host' is not delivered.
    EXPECT_EQ(machines.front().hostname, "");
}

TEST_F(SharingStoreTest, AVersionOneSharingTableIsReplacedEmpty) {
    share(first, kUser, 1);
    // Marking the table as version 1 makes initialize() run the upgrade, which replaces the table
    // and loses its rows. The row added above shows that loss.
    ASSERT_TRUE(zarv::data::setSchemaVersion(1, "Sharing", session));
    ASSERT_TRUE(sharing.initialize());
    EXPECT_EQ(zarv::data::getSchemaVersion("Sharing", session), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Sharing"), 0);
}

} // namespace
