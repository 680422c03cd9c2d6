// The catalog backup's databaseDirty slot under concurrent changes while the
// periodic check that owns it goes away (run under ThreadSanitizer too).

#include "FakeSchedulingClock.h"
#include "IdentityCatalog.h"

#include "tasks/backup/BackupDatabases.h"
#include "utils/NotificationCenter.h"

#include <latch>
#include <thread>
#include <vector>

namespace zarv::test {
namespace {

using backup::tasks::BackupDatabases;

TEST(CatalogBackupSlot, ChangesFromManyThreadsWhileTheCheckIsReleased) {
    InstalledFakeClock clock;
    auto center = getBackupNotificationCenter();
    ASSERT_TRUE(center);
    const std::size_t slots = center->databaseDirty.num_slots();
    constexpr int kWriters = 4;
    for (int round = 0; round < 10; ++round) {
        BackupDatabases::Ptr checker(new BackupDatabases);
        checker->run(); // connects the slot
        ASSERT_EQ(slots + 1, center->databaseDirty.num_slots());
        std::latch start(kWriters + 1);
        std::vector<std::thread> writers;
        for (int t = 0; t < kWriters; ++t)
            writers.emplace_back([&] {
                const VRIdentifier identity(newVaultRingID(), newUserID(), getMachineID());
                start.arrive_and_wait();
                for (int n = 0; n < 100; ++n)
                    center->databaseDirty(identity);
            });
        start.arrive_and_wait();
        checker.reset();
        for (std::thread& writer : writers)
            writer.join();
        EXPECT_EQ(slots, center->databaseDirty.num_slots());
    }
    // At most one live start per identity: each change cancels the one before.
    EXPECT_LE(clock->live().size(), std::size_t(10 * kWriters));
}

} // namespace
} // namespace zarv::test
