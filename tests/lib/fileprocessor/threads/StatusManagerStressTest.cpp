/*
 * Runs emitter threads that signal plan and job changes against poller threads that keep asking
 * the same manager for a status document. The catalogs and plans are complete before a thread
 * starts, so the threads share them without a lock. The emitters are waited for first, then a flag
 * ends the polls, and a last poll checks what the signals left behind.
 */
#include "../StatusManagerTestSupport.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace zarv::test {
namespace {

using namespace std::chrono_literals;

class StatusManagerStress : public StatusManagerTest {
protected:
    StatusManagerStress() : StatusManagerTest(50ms) {}
};

// Plan and job signals for identities met for the first time, while polls
// loop over them: everything ends.
TEST_F(StatusManagerStress, SignalsForNewIdentitiesWhilePollsLoop) {
    constexpr int kEmitters = 8;
    constexpr int kPollers = 4;
    constexpr int kRounds = 6;
    std::vector<IdentityCatalog> catalogs;
    std::vector<std::string> plans;
    for (int i = 0; i < kEmitters * kRounds; ++i) {
        catalogs.emplace_back();
        plans.push_back(catalogs.back().addPlan("plan " + std::to_string(i)));
        catalogs.back().setSchedule(plans.back(), data::ScheduleEntry::kInterval, {15});
    }

    std::atomic<bool> emitting{true};
    std::vector<std::future<void>> work;
    for (int p = 0; p < kPollers; ++p) {
        work.push_back(std::async(std::launch::async, [&, p] {
            std::uint32_t version = 0;
            while (emitting) {
                // Each poller follows two of the 48 identities: poller 2 asks for number 2 and for
                // (2 * 7 + 3) % 48 = 17.
                std::list<VRIdentifier> identities{catalogs[p].identity, catalogs[(p * 7 + 3) % catalogs.size()].identity};
                backup::StatusDocument document;
                version = manager->getStatus(version, identities, document);
            }
        }));
    }
    std::vector<std::future<void>> emitters;
    for (int e = 0; e < kEmitters; ++e) {
        emitters.push_back(std::async(std::launch::async, [&, e] {
            for (int r = 0; r < kRounds; ++r) {
                // No two emitters share an identity: emitter 3 in round 2 takes number 2 * 8 + 3 =
                // 19, and nobody else does.
                const std::size_t i = static_cast<std::size_t>(r * kEmitters + e);
                centre().backupPlanCreated(catalogs[i].identity, plans[i]);
                centre().backupJobStatusChanged(catalogs[i].identity, report(plans[i], backup::kJobRunning));
                centre().backupPlanRunCompleted(catalogs[i].identity, plans[i]);
                centre().backupJobStatusChanged(catalogs[i].identity, report(plans[i], backup::kJobCancelled));
            }
        }));
    }
    for (auto& emitter : emitters)
        ASSERT_EQ(std::future_status::ready, emitter.wait_for(120s)) << "an emitter hangs";
    emitting = false;
    for (auto& poller : work)
        ASSERT_EQ(std::future_status::ready, poller.wait_for(60s)) << "a poll hangs";

    backup::StatusDocument document;
    // The last catalog, number 47, got its signals from emitter 7 in the final round, and
    // cancelled was the last of them.
    manager->getStatus(0, {catalogs.back().identity}, document);
    ASSERT_EQ(1u, document.backupJobs.size());
    EXPECT_EQ(backup::kJobCancelled, document.backupJobs[0].status);
}

} // namespace
} // namespace zarv::test
