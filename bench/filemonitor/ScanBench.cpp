// The full scan of one plan over a deterministic tree of 70,000 files (0 to
// 4 KiB, one to four folders deep) on a keyed catalog: the first scan (empty
// catalog) and an unchanged rescan, each against a plain lstat walk of the
// same tree in the same run (warm cache for all three). Counters: files/s of
// each, "first/walk" and "rescan/walk" (scan speed over walk speed; project
// targets 0.05 and 0.2 at least) and the watches the tree needs.

#include "FileTreeBuilder.h"
#include "MonitorBenchSetting.h"

#include "filemonitor/DirectoryChangeMonitor.h"
#include "filemonitor/RunFlag.h"
#include "filemonitor/ScanData.h"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

namespace zarv::vrfm {
namespace {

using bench::Clock;
using bench::secondsSince;
using bench::walk;

constexpr int kFiles = 70000;

// File i lies 1 + i % 4 folders deep; 7 top folders of 10 children each.
std::string relativePath(int i) {
    std::string path = "tree/d" + std::to_string(i % 7);
    const int depth = 1 + i % 4;
    if (depth > 1)
        path += "/e" + std::to_string((i / 7) % 10);
    if (depth > 2)
        path += "/g" + std::to_string((i / 70) % 10);
    if (depth > 3)
        path += "/h" + std::to_string((i / 700) % 10);
    return path + "/file" + std::to_string(i) + ".dat";
}

// The tree below the process-wide setting's folders.
struct Setting : bench::MonitorBenchSetting {
    Setting() : tree(env.root()) {
        for (int i = 0; i < kFiles; ++i)
            tree.file(relativePath(i), static_cast<std::uint64_t>(i % 4097), test::FileTreeBuilder::Content::Mixed,
                      static_cast<std::uint32_t>(i));
    }

    VRIdentifier newIdentity() { return MonitorBenchSetting::newIdentity(tree.path("tree")); }

    test::FileTreeBuilder tree;
};

void BM_FullScanAgainstLstatWalk(benchmark::State& state) {
    static Setting setting;
    setFileMonitorRunning(true);
    const std::string root = setting.tree.path("tree");
    if (walk(root) != kFiles) // also warms the cache
        throw std::runtime_error("unexpected tree");
    double walkSeconds = 0, firstSeconds = 0, rescanSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(walk(root));
        walkSeconds += secondsSince(start);

        // Only the scanned identity is registered while it is scanned.
        const VRIdentifier identity = setting.newIdentity();
        start = Clock::now();
        ScanData first;
        first.load();
        first.scanAll();
        firstSeconds += secondsSince(start);

        start = Clock::now();
        ScanData rescan;
        rescan.load();
        rescan.scanAll();
        rescanSeconds += secondsSince(start);
        Setting::forget(identity);
    }
    const double files = static_cast<double>(kFiles) * static_cast<double>(state.iterations());
    state.counters["walk_files_per_s"] = files / walkSeconds;
    state.counters["first_files_per_s"] = files / firstSeconds;
    state.counters["rescan_files_per_s"] = files / rescanSeconds;
    state.counters["first/walk"] = walkSeconds / firstSeconds;
    state.counters["rescan/walk"] = walkSeconds / rescanSeconds;

    DirectoryChangeMonitor monitor(2000);
    monitor.addDirectory(root, true);
    state.counters["watches"] = static_cast<double>(monitor.watchCount());
    monitor.terminate();
    setFileMonitorRunning(false);
}
BENCHMARK(BM_FullScanAgainstLstatWalk)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
} // namespace zarv::vrfm
