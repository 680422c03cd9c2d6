// The status manager's document and wake-up.
//
// BM_StatusDocument: getStatus at version 0 (a full document each call) for an
// identity with 50 plans (schedules and a job record each), 12 recent events
// and 20 alerts (5 from storage, 2 of them dismissed), from 1 and 4 concurrent
// pollers. Each iteration also makes, on the same catalog, the reads one build
// makes (getRecentEvents, getAlerts, isAlertDismissed per storage alert):
// counters "document_us", "reads_us" and "ratio" (target: at most 1.5; with 4
// pollers at most twice the time of 1).
//
// BM_WakeLatency / BM_BareConditionWake: from a job report to the return of a
// poll waiting at the current version, against a bare condition-variable wake
// (manual time per wake).

#include "CatalogTestProcess.h"
#include "IdentityCatalog.h"
#include "datastore/BackupAlertStore.h"
#include "datastore/EventLogStore.h"
#include "fileprocessor/StatusManager.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zarv::test {
namespace {

using Clock = std::chrono::steady_clock;

void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

struct StatusBench {
    StatusBench() {
        process.SetUp();
        catalog = std::make_unique<IdentityCatalog>();
        quiet = std::make_unique<IdentityCatalog>();
        manager = boost::make_shared<backup::StatusManager>(std::chrono::seconds(10));
        manager->start();
        for (int i = 0; i < 50; ++i) {
            const std::string plan = catalog->addPlan("plan " + std::to_string(i));
            catalog->setSchedule(plan, data::ScheduleEntry::kTimeOfDay, {60 + i, 600 + i});
            backup::BackupJobStatus record;
            record.vaultringGUID = catalog->identity.vaultringID;
            record.backupPlanGUID = plan;
            record.status = backup::kJobCompleted;
            manager->backupJobStatusChanged(catalog->identity, record);
        }
        Poco::Data::Session session = catalog->session();
        data::BackupAlertStore alerts(&session);
        for (int i = 0; i < 15; ++i)
            require(alerts.addAlert("", "", "k", data::kStorageSetupAlert, "backup alert %d", i), "addAlert");
        data::EventLogStore events(&session);
        for (int i = 0; i < 12; ++i)
            require(events.addEvent(data::EventLogEntry::kJobEvent, "event %d", i), "addEvent");
        storage::VaultringStatus pool;
        pool.vaultringGUID = catalog->identity.vaultringID;
        for (int i = 1; i <= 5; ++i) {
            data::StorageAlertEntry alert;
            alert.id = i;
            alert.type = static_cast<data::AlertType>(4);
            alert.date = 1000;
            alert.vaultringID = pool.vaultringGUID;
            pool.alerts.push_back(alert);
        }
        for (const data::StorageAlertEntry& alert : pool.alerts)
            storageAlerts.emplace_back(alert);
        storage::Status status;
        status.vaultrings.push_back(pool);
        manager->storageStatusChanged(status);
        require(alerts.dismissAlert(pool.vaultringGUID.toString(), 1), "dismiss");
        require(alerts.dismissAlert(pool.vaultringGUID.toString(), 2), "dismiss");

        backup::StatusDocument document;
        manager->getStatus(0, {catalog->identity}, document);
        require(document.backupJobs.size() == 50 && document.events.size() == 12 && document.alerts.size() == 18,
                "document contents");
    }

    // The catalog reads one document build makes.
    void catalogReads() const {
        Poco::Data::Session session = catalog->session();
        std::vector<data::EventLogEntry> events;
        data::EventLogStore(&session).getRecentEvents(events);
        std::vector<data::AlertEntry> alerts;
        data::BackupAlertStore store(&session);
        store.getAlerts(alerts);
        int dismissed = 0;
        for (const data::AlertEntry& alert : storageAlerts)
            dismissed += store.isAlertDismissed(alert) ? 1 : 0;
        benchmark::DoNotOptimize(dismissed);
    }

    CatalogTestProcess process;
    std::unique_ptr<IdentityCatalog> catalog;
    std::unique_ptr<IdentityCatalog> quiet; // no plans, events or alerts: a small document
    boost::shared_ptr<backup::StatusManager> manager;
    std::vector<data::AlertEntry> storageAlerts;
};

StatusBench& bench() {
    static StatusBench instance;
    return instance;
}

void BM_StatusDocument(benchmark::State& state) {
    StatusBench& b = bench();
    double documentSeconds = 0;
    double readSeconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        backup::StatusDocument document;
        b.manager->getStatus(0, {b.catalog->identity}, document);
        benchmark::DoNotOptimize(document);
        const auto built = Clock::now();
        b.catalogReads();
        documentSeconds += std::chrono::duration<double>(built - start).count();
        readSeconds += std::chrono::duration<double>(Clock::now() - built).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["document_us"] = benchmark::Counter(documentSeconds / n * 1e6, benchmark::Counter::kAvgThreads);
    state.counters["reads_us"] = benchmark::Counter(readSeconds / n * 1e6, benchmark::Counter::kAvgThreads);
    state.counters["ratio"] = benchmark::Counter(documentSeconds / readSeconds, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_StatusDocument)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A poll waiting at the current version; the job report's emission starts the clock.
void BM_WakeLatency(benchmark::State& state) {
    StatusBench& b = bench();
    backup::BackupJobStatus report;
    report.backupPlanGUID = "bench";
    report.status = backup::kJobRunning;
    for (auto _ : state) {
        const std::uint32_t version = b.manager->currentVersion();
        auto poll = std::async(std::launch::async, [&] {
            backup::StatusDocument document;
            b.manager->getStatus(version, {b.quiet->identity}, document);
            return Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // the poll is waiting by now
        const auto start = Clock::now();
        b.manager->backupJobStatusChanged(b.quiet->identity, report);
        state.SetIterationTime(std::chrono::duration<double>(poll.get() - start).count());
    }
}
BENCHMARK(BM_WakeLatency)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_BareConditionWake(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint32_t version = 1;
    for (auto _ : state) {
        std::uint32_t seen;
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen = version;
        }
        auto waiter = std::async(std::launch::async, [&] {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return version != seen; });
            return Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto start = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++version;
        }
        changed.notify_all();
        state.SetIterationTime(std::chrono::duration<double>(waiter.get() - start).count());
    }
}
BENCHMARK(BM_BareConditionWake)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace zarv::test

