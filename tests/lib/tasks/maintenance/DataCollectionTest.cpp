// The usage record of an identity, collected against the storage-service
// double and posted to the registration-service double as a user made
// through the account operations.

#include "FileCatalogFixture.h"
#include "RegistrationServiceDouble.h"
#include "TraceCapture.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupPlanStore.h"
#include "tasks/DataCollectionMaintenanceTask.h"
#include "tasks/TaskQueue.h"
#include "usermgmt/UserManager.h"
#include "utils/BuildConstants.h"
#include "utils/RegistrySettings.h"

#include <Poco/Environment.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/ServerSocket.h>
#include <json/reader.h>

#include <boost/make_shared.hpp>

#include <set>

namespace zarv::test {
namespace {

using backup::tasks::DataCollectionMaintenanceTaskCreator;

// The pool is created with this password and createUser must pass the same one to join it.
const std::string kCommunityPassword = "community";

// Builds both service doubles and a pool for a test, makes users through UserManager and hands out
// tasks through the creator. Tests then read the outcome from the requests the registration double
// kept and from the trace.
class DataCollection : public ::testing::Test {
protected:
    DataCollection() {
        // A static local is initialised once in the process, so SSL is set up by the first test
        // and not again by later ones.
        static const bool ssl = [] {
            Poco::Net::initializeSSL();
            return true;
        }();
        (void)ssl;
        registerNetworkSubsystem();
        service = std::make_unique<StorageServiceDouble>();
        registration = std::make_unique<RegistrationServiceDouble>();
        pool = service->addPool("Home", kCommunityPassword);
    }

    ~DataCollection() override {
        // Session pools belong to a manager that outlives the fixture, so those of the identities
        // made here are dropped explicitly.
        for (const auto& identity : identities)
            data::BackupDBConnectionMgr::instance()->removeSessionPool(identity);
    }

    // A user of the pool made as the desktop program makes one, verified or not.
    VRIdentifier createUser(bool verified) {
        UserAccount account;
        // The random part keeps addresses apart, since one test creates two users in the same pool
        // and the verification token is looked up by address.
        account.email = "user-" + createRandomUuidString() + "@example.org";
        account.password = "first password";
        account.displayName = "Ann";
        account.addRecoveryAnswer({3, "blue"});
        UserManager manager(pool.id);
        const VRIdentifier identity = manager.createUser(kCommunityPassword, account);
        EXPECT_TRUE(identity.isValid()) << manager.lastError();
        // Remembered before the verification step, so the destructor cleans up after this identity
        // even when verification fails.
        identities.push_back(identity);
        if (verified)
            EXPECT_TRUE(manager.verifyEmail(identity.userID, registration->verificationToken(account.email).value()));
        return identity;
    }

    void addPlans(const VRIdentifier& identity, int count) {
        Poco::Data::Session session = data::getBackupSession(identity);
        for (int n = 0; n < count; ++n) {
            data::BackupPlan plan;
            plan.name = "plan " + std::to_string(n);
            plan.maxFileSize = 100;
            // A failed ASSERT leaves this helper but not the calling test, which goes on with
            // fewer plans and fails again on the count.
            ASSERT_TRUE(data::BackupPlanStore(&session).addBackupPlan(plan));
        }
    }

    // Builds a fresh task on each call. Going through the creator means that the name and type the
    // tests check are those the scheduler would get.
    boost::shared_ptr<Task> taskFor(const VRIdentifier& identity) {
        return DataCollectionMaintenanceTaskCreator("DataCollectionMaintenance").createTask(identity);
    }

    // The "stats" of each POST "/stats", in order.
    std::vector<Json::Value> posted() {
        std::vector<Json::Value> records;
        for (const RegistrationRequest& request : registration->requestsTo("/stats")) {
            // Declared inside the loop so that nothing of one body carries over to the next. A
            // body without "stats" yields a null value, which then fails the comparison in the
            // test.
            Json::Value body;
            EXPECT_TRUE(Json::Reader().parse(request.body, body)) << request.body;
            records.push_back(body["stats"]);
        }
        return records;
    }

    static std::string startLine(const Task& task, const VRIdentifier& identity) {
        return ">>> Data Collection Maintenance task running for task name:[" + task.name() + "], vrid:[" +
               identity.vaultringID.toString() + "], user:[" + identity.userID.toString() + "]";
    }

    // Members are destroyed in reverse order, so the trace declared first is still there while the
    // doubles shut down.
    TraceCapture trace;
    std::unique_ptr<StorageServiceDouble> service;
    std::unique_ptr<RegistrationServiceDouble> registration;
    DoublePool pool;
    std::vector<VRIdentifier> identities;
};

TEST_F(DataCollection, AVerifiedUserPostsTheRecordWithTheCountsTheServiceGives) {
    const VRIdentifier identity = createUser(true);
    addPlans(identity, 2);
    service->setStorageNodeCount(pool.id, 3);
    service->setMachineCount(pool.id, 2);
    auto task = taskFor(identity);
    EXPECT_EQ("DataCollectionMaintenance-" + pool.id.toString(), task->name());
    EXPECT_EQ(Task::DataCollection, task->type());
    task->run();
    EXPECT_TRUE(trace.hasLine(startLine(*task, identity)));

    auto records = posted();
    ASSERT_EQ(1u, records.size());
    // The whole object is compared, so a member too many fails the test just as a missing or wrong
    // one does.
    Json::Value expected(Json::objectValue);
    expected["vrid"] = pool.id.toString();
    expected["machineid"] = identity.machineID.toString();
    expected["user"] = identity.userID.toString();
    expected["version"] = kProductVersion;
    expected["osName"] = Poco::Environment::osName();
    expected["osVersion"] = Poco::Environment::osVersion();
    expected["numBackupPlans"] = 2;
    expected["numStorageNodes"] = 3;
    expected["numMachines"] = 2;
    EXPECT_EQ(expected, records[0]) << records[0].toStyledString();
    EXPECT_EQ("Linux", records[0]["osName"].asString());

    // The storage service unreachable for both counts (each tried twice): the
    // record is posted without them.
    for (int attempt = 0; attempt < 4; ++attempt)
        service->scriptReply(ScriptedReply::closeBeforeReply());
    taskFor(identity)->run();
    records = posted();
    // posted() returns all records since the double was started, so the first is still there and
    // the second run's is at index 1.
    ASSERT_EQ(2u, records.size());
    // The members must be absent: a null or 0 in their place would not compare equal.
    expected.removeMember("numStorageNodes");
    expected.removeMember("numMachines");
    EXPECT_EQ(expected, records[1]) << records[1].toStyledString();
}

TEST_F(DataCollection, AnUnverifiedUserSendsNothing) {
    const VRIdentifier identity = createUser(false);
    // Taken after the user is made, because making one already talks to the registration service.
    // What counts is that the task adds no request.
    const std::size_t before = registration->requests().size();
    auto task = taskFor(identity);
    task->run();
    // The start line is logged even though nothing is sent, so the check for the token comes after
    // it.
    EXPECT_TRUE(trace.hasLine(startLine(*task, identity)));
    EXPECT_TRUE(trace.hasLine("no email verification token in user profile"));
    EXPECT_EQ(before, registration->requests().size());
}

TEST_F(DataCollection, AnUnreachableRegistrationServiceIsLoggedAndTheTaskEndsNormally) {
    const VRIdentifier identity = createUser(true);
    // The service's address now names a port where nothing listens.
    std::uint16_t closedPort = 0;
    {
        // Port 0 lets the system choose a free port. The probe closes at the end of the block, and
        // connections to that port are then refused.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        closedPort = probe.address().port();
    }
    // Must come after createUser, which needs the registration double at its real port to create
    // and verify the user.
    ASSERT_TRUE(setMachineRegistryWord("registrationPort", closedPort));
    // Marks where the task's own lines begin, so a refusal logged earlier, while the user was
    // made, cannot satisfy the search below.
    const std::size_t lines = trace.lines().size();
    auto task = taskFor(identity);
    task->run();
    // The task ends as finished and without a stored exception: a failed post is logged and
    // swallowed, not passed on.
    EXPECT_EQ(Task::Finished, task->state());
    EXPECT_FALSE(task->lastException());
    const auto after = trace.lines();
    bool logged = false;
    for (std::size_t n = lines; n < after.size(); ++n)
        logged = logged || after[n].find("Connection refused") != std::string::npos;
    EXPECT_TRUE(logged) << ::testing::PrintToString(std::vector<std::string>(after.begin() + lines, after.end()));
    EXPECT_TRUE(registration->requestsTo("/stats").empty());
}

TEST_F(DataCollection, TwoUsersOfOnePoolRunOneAfterTheOtherAndACancelledTaskNever) {
    const VRIdentifier first = createUser(true);
    const VRIdentifier second = createUser(true);
    auto mine = taskFor(first);
    auto theirs = taskFor(second);
    // The name holds the pool but not the user, so both tasks bear the same name. The conflict
    // test must therefore look at the user: another user's task is no conflict, a second task of
    // the same user is one.
    EXPECT_EQ(mine->name(), theirs->name());
    EXPECT_FALSE(mine->conflictsWith(theirs));
    EXPECT_TRUE(mine->conflictsWith(taskFor(first)));
    // Waiting for its own type is what makes two of these tasks run in turn although they do not
    // conflict.
    EXPECT_TRUE(mine->waitsForType(Task::DataCollection));

    TaskQueue queue;
    // Queued first on purpose. If the queue ran it, there would be three records and three start
    // lines where two are expected.
    auto cancelled = taskFor(first);
    cancelled->cancel();
    queue.queue(cancelled);
    queue.queue(mine);
    queue.queue(theirs);
    // Both tasks must be done before the queue is stopped, or the stop could come before the
    // second one has run.
    ASSERT_TRUE(mine->waitForDone(20000));
    ASSERT_TRUE(theirs->waitForDone(20000));
    queue.stop();
    const auto records = posted();
    ASSERT_EQ(2u, records.size());
    // Compared as sets, so the test does not depend on which user's record was posted first.
    EXPECT_EQ(std::set<std::string>({first.userID.toString(), second.userID.toString()}),
              std::set<std::string>({records[0]["user"].asString(), records[1]["user"].asString()}));
    EXPECT_EQ(2u, trace.countStartingWith(">>> Data Collection Maintenance task running"));
}

} // namespace
} // namespace zarv::test
