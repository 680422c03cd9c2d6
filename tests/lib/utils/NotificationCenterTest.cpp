/*
 * Exercises the backup and storage notification centres from two sides. The lookup cases register
 * a subsystem with a Poco application and follow what the global getters return before initialize,
 * after it, after a second one and after uninitialize. The signal cases build a centre on the
 * stack, without an application, and pin down how its Boost signals deliver: order and thread of
 * the calls, tracked owners, disconnection, exceptions and arguments.
 */
#include "utils/NotificationCenter.h"
#include "utils/StorageNotificationCenter.h"

#include <Poco/Exception.h>
#include <Poco/Util/Application.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace zarv {
namespace {

// The public destructor lets a case keep the application on the stack. Poco treats it as the
// process-wide instance until it is destroyed, so each case starts without one.
class TestApplication : public Poco::Util::Application {
public:
    ~TestApplication() override = default;
};

// Each call makes new random ids, so a case that compares identities has to keep the result.
VRIdentifier someIdentity() {
    return VRIdentifier(VaultRingID(createRandomUuidString()), UserID(createRandomUuidString()),
                        MachineID(createRandomUuidString()));
}

TEST(NotificationCenterLookup, EmptyWithoutApplication) {
    EXPECT_FALSE(getBackupNotificationCenter());
    EXPECT_FALSE(getStorageNotificationCenter());
}

TEST(NotificationCenterLookup, EmptyWhenNotRegistered) {
    TestApplication app;
    EXPECT_FALSE(getBackupNotificationCenter());
    EXPECT_FALSE(getStorageNotificationCenter());
}

TEST(NotificationCenterLookup, CentreLivesFromInitializeToUninitialize) {
    TestApplication app;
    // addSubsystem hands ownership to the application, so the raw pointer is not deleted here and
    // stays valid as long as app lives.
    auto* subsystem = new backup::NotificationSubsystem;
    app.addSubsystem(subsystem);
    EXPECT_STREQ("NotificationSubsystem", subsystem->name());

    // Registering is not enough: the getter stays empty until initialize has run.
    EXPECT_FALSE(getBackupNotificationCenter());
    subsystem->initialize(app);
    boost::shared_ptr<backup::NotificationCenter> center = getBackupNotificationCenter();
    ASSERT_TRUE(center);
    EXPECT_EQ(center, getBackupNotificationCenter());
    // The agent never registers the storage side.
    EXPECT_FALSE(getStorageNotificationCenter());

    int calls = 0;
    // Connected before uninitialize, so the later emission shows that the held copy keeps its
    // slots as well as its memory.
    center->alertsChanged.connect([&calls] { ++calls; });
    subsystem->uninitialize();
    EXPECT_FALSE(getBackupNotificationCenter());

    // A copy taken earlier keeps working until it is released.
    center->alertsChanged();
    EXPECT_EQ(1, calls);
}

TEST(NotificationCenterLookup, InitializeAgainReplacesTheCentre) {
    TestApplication app;
    auto* subsystem = new storage::NotificationSubsystem;
    app.addSubsystem(subsystem);
    subsystem->initialize(app);
    boost::shared_ptr<storage::NotificationCenter> first = getStorageNotificationCenter();
    subsystem->initialize(app);
    boost::shared_ptr<storage::NotificationCenter> second = getStorageNotificationCenter();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // first is still held, so the second centre cannot reuse its address and the comparison is
    // meaningful.
    EXPECT_NE(first, second);
    subsystem->uninitialize();
    EXPECT_FALSE(getStorageNotificationCenter());
}

TEST(NotificationCenterSignals, SlotsRunInConnectionOrderOnTheEmittingThreadBeforeTheEmitterGoesOn) {
    backup::NotificationCenter center;
    std::vector<std::pair<int, std::thread::id>> calls;
    const VRIdentifier identity = someIdentity();
    std::string seenGUID;
    center.backupPlanCreated.connect([&](const VRIdentifier& id, const std::string& guid) {
        EXPECT_EQ(identity, id);
        seenGUID = guid;
        calls.emplace_back(1, std::this_thread::get_id());
    });
    center.backupPlanCreated.connect(
        [&](const VRIdentifier&, const std::string&) { calls.emplace_back(2, std::this_thread::get_id()); });

    std::thread::id emitter;
    std::size_t callsWhenEmitReturned = 0;
    // Emitting from a second thread lets the recorded ids tell the emitter from the test's thread.
    // The join makes the plain variables safe to read afterwards. The size is taken right after
    // the emission, so queued delivery would show up as fewer than 2.
    std::thread thread([&] {
        emitter = std::this_thread::get_id();
        center.backupPlanCreated(identity, "plan-guid");
        callsWhenEmitReturned = calls.size();
    });
    thread.join();

    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(2u, callsWhenEmitReturned);
    EXPECT_EQ(1, calls[0].first);
    EXPECT_EQ(2, calls[1].first);
    EXPECT_EQ(emitter, calls[0].second);
    EXPECT_EQ(emitter, calls[1].second);
    EXPECT_EQ("plan-guid", seenGUID);
}

TEST(NotificationCenterSignals, TrackedOwnerGoneMeansNoCall) {
    backup::NotificationCenter center;
    struct Receiver {
        int calls = 0;
    };
    auto receiver = boost::make_shared<Receiver>();
    // The slot captures a raw pointer because a captured shared_ptr would keep the receiver alive.
    // track holds only a weak reference, yet locks the receiver during a call.
    Receiver* raw = receiver.get();
    int survivorCalls = 0;
    using Slot = decltype(center.databaseDirty)::slot_type;
    Slot slot = [raw](const VRIdentifier&) { ++raw->calls; };
    slot.track(receiver);
    boost::signals2::connection tracked = center.databaseDirty.connect(slot);
    center.databaseDirty.connect([&](const VRIdentifier&) { ++survivorCalls; });

    center.databaseDirty(someIdentity());
    EXPECT_EQ(1, receiver->calls);

    // From here raw dangles, so the second emission must skip that slot. The untracked one still
    // runs and reaches 2.
    receiver.reset();
    center.databaseDirty(someIdentity());
    EXPECT_EQ(2, survivorCalls);
    EXPECT_FALSE(tracked.connected());
}

TEST(NotificationCenterSignals, SlotMayDisconnectDuringEmission) {
    backup::NotificationCenter center;
    int first = 0;
    int second = 0;
    // Declared before connect because the lambda refers to it and uses it during the first
    // emission.
    boost::signals2::connection self;
    self = center.eventLogChanged.connect([&] {
        ++first;
        self.disconnect();
    });
    center.eventLogChanged.connect([&] { ++second; });

    center.eventLogChanged();
    center.eventLogChanged();
    // The first emission runs both slots although one removes itself halfway; the second runs only
    // the other, giving 1 and 2.
    EXPECT_EQ(1, first);
    EXPECT_EQ(2, second);
}

void throwingSlot(const VRIdentifier&) {
    throw Poco::Exception("slot failed");
}

TEST(NotificationCenterSignals, SlotExceptionReachesTheEmitter) {
    backup::NotificationCenter center;
    // Boost passes a slot's exception on to the emitter, and slots not yet called are skipped in
    // that emission.
    center.vaultringRemoved.connect(&throwingSlot);
    EXPECT_THROW(center.vaultringRemoved(someIdentity()), Poco::Exception);
}

TEST(NotificationCenterSignals, DestroyingTheCentreDisconnectsEverySlot) {
    // Lives outside the block because a connection does not own the signal and can still be asked
    // after the centre is gone.
    boost::signals2::connection connection;
    {
        backup::NotificationCenter center;
        connection = center.vaultringAdded.connect([](const VRIdentifier&) {});
        EXPECT_TRUE(connection.connected());
    }
    EXPECT_FALSE(connection.connected());
}

TEST(NotificationCenterSignals, StorageAlertsChangedCarriesThePoolId) {
    storage::NotificationCenter center;
    VaultRingID seen;
    center.storageAlertsChanged.connect([&](const VaultRingID& id) { seen = id; });
    const VaultRingID pool(createRandomUuidString());
    center.storageAlertsChanged(pool);
    EXPECT_EQ(pool, seen);
}

} // namespace
} // namespace zarv
