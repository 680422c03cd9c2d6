// Latency from TaskQueue::queue to the start of Task::execute, with idle and
// with busy workers, and the throughput of short tasks.
#include "tasks/TaskQueue.h"

#include <Poco/Event.h>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Notes when its job starts.
class ProbeTask : public zarv::Task {
public:
    explicit ProbeTask(TaskType type) : Task("probe", type) { applySchedulingPolicy(); }
    void execute() override {
        startedAt = Clock::now();
        started.set();
    }
    Clock::time_point startedAt;
    Poco::Event started{Poco::Event::EVENT_MANUALRESET};
};

// Holds a worker until it is cancelled.
class BlockedTask : public zarv::Task {
public:
    BlockedTask() : Task("blocked", RecoveryJob) {}
    void execute() override { waitForCancel(60000); }
};

// Counts down a shared number of outstanding jobs.
class ShortTask : public zarv::Task {
public:
    ShortTask(std::atomic<int>& remaining, Poco::Event& allDone)
        : Task("short", DatabaseBackup), remaining_(remaining), allDone_(allDone) {}
    void execute() override {
        if (remaining_.fetch_sub(1) == 1)
            allDone_.set();
    }

private:
    std::atomic<int>& remaining_;
    Poco::Event& allDone_;
};

void measureLatency(benchmark::State& state, zarv::TaskQueue& queue) {
    for (auto _ : state) {
        auto probe = boost::make_shared<ProbeTask>(zarv::Task::StorageNodeAlert);
        const auto queuedAt = Clock::now();
        queue.queue(probe);
        probe->started.wait();
        state.SetIterationTime(std::chrono::duration<double>(probe->startedAt - queuedAt).count());
        probe->waitForDone(-1);
    }
}

void BM_QueueToExecuteIdleWorkers(benchmark::State& state) {
    zarv::TaskQueue queue;
    measureLatency(state, queue);
}
BENCHMARK(BM_QueueToExecuteIdleWorkers)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Three workers are held by running jobs; the probe takes the fourth after the
// queue has checked it against the running list.
void BM_QueueToExecuteBusyWorkers(benchmark::State& state) {
    zarv::TaskQueue queue;
    std::vector<zarv::Task::Ptr> blockers;
    for (std::size_t i = 0; i + 1 < zarv::TaskQueue::kMaxWorkers; ++i) {
        blockers.push_back(boost::make_shared<BlockedTask>());
        queue.queue(blockers.back());
    }
    measureLatency(state, queue);
    queue.stop();
}
BENCHMARK(BM_QueueToExecuteBusyWorkers)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ShortTaskThroughput(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    zarv::TaskQueue queue;
    for (auto _ : state) {
        state.PauseTiming();
        std::atomic<int> remaining{count};
        Poco::Event allDone;
        std::vector<zarv::Task::Ptr> tasks;
        tasks.reserve(count);
        for (int i = 0; i < count; ++i)
            tasks.push_back(boost::make_shared<ShortTask>(remaining, allDone));
        state.ResumeTiming();

        for (const auto& task : tasks)
            queue.queue(task);
        allDone.wait();
        for (const auto& task : tasks)
            task->waitForDone(-1);  // every job has left execute before its counters go
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ShortTaskThroughput)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
