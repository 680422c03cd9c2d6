// A burst of changes to every file of a tree of 10,000 or 50,000 files (100
// files of 64 bytes a folder), and to every 20th file of a tree of 30,000,
// while the file monitor watches it, on a keyed catalog: the time from the
// first change to every changed file's row marked changed,
// for content changes (one byte appended) and for time-only changes (the
// modification time set, content kept). Yardstick: a plain lstat walk of the
// same tree in the same run. Counters: "marked_s" (seconds to all marked),
// "burst_s" (seconds the burst itself took), files/s marked and "marked/walk"
// (marking speed over walk speed).

#include "FileTreeBuilder.h"
#include "MonitorBenchSetting.h"

#include "filemonitor/FileManager.h"
#include "filemonitor/ProcessMonitorRunnable.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace zarv::vrfm {
namespace {

using bench::Clock;
using bench::secondsSince;

constexpr int kFilesPerFolder = 100;
enum class Change { Content, TimeOnly };

struct Setting : bench::MonitorBenchSetting {
    // One tree per size, made on first use, every time set in the past.
    const std::string& tree(int files) {
        auto made = trees.find(files);
        if (made != trees.end())
            return made->second;
        test::FileTreeBuilder builder(env.root() + "/burst" + std::to_string(files));
        std::vector<std::string> paths;
        for (int i = 0; i < files; ++i)
            paths.push_back(builder.file("d" + std::to_string(i / kFilesPerFolder) + "/f" + std::to_string(i),
                                         std::string(64, 'x')));
        setTimes(paths, 1500000000);
        filesOf[files] = paths;
        return trees[files] = builder.root();
    }

    static void setTimes(const std::vector<std::string>& paths, long seconds) {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        for (const auto& path : paths)
            ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }

    std::map<int, std::string> trees;
    std::map<int, std::vector<std::string>> filesOf;
    long nextTime = 1600000000;
};

long markedFiles(const VRIdentifier& identity) {
    Poco::Data::Session session = data::getBackupSession(identity);
    long count = 0;
    session << "SELECT COUNT(*) FROM FileInfo WHERE hasChanged = 1 AND type = 1", Poco::Data::Keywords::into(count),
        Poco::Data::Keywords::now;
    return count;
}

void appendOneByte(const std::string& path) {
    const int file = ::open(path.c_str(), O_WRONLY | O_APPEND);
    if (file < 0 || ::write(file, "y", 1) != 1)
        throw std::runtime_error("cannot append to " + path);
    ::close(file);
}

void BM_BurstToAllMarked(benchmark::State& state, int files, Change change, int every) {
    static Setting setting;
    const std::string& root = setting.tree(files);
    const std::vector<std::string>& all = setting.filesOf[files];
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < all.size(); i += static_cast<std::size_t>(every))
        paths.push_back(all[i]);
    const long changed = static_cast<long>(paths.size());
    double walkSeconds = 0, markedSeconds = 0, burstSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto start = Clock::now();
        if (bench::walk(root) != files)
            throw std::runtime_error("unexpected tree");
        walkSeconds += secondsSince(start);
        // Content changes move the time to now: the rows' times lie in the past.
        Setting::setTimes(all, 1500000000);
        const VRIdentifier identity = Setting::newIdentity(root);
        auto manager = boost::make_shared<FileManager>();
        manager->start({}, "");
        manager->runnable().waitForScanDone();
        {
            Poco::Data::Session session = data::getBackupSession(identity);
            session << "UPDATE FileInfo SET hasChanged = 0", Poco::Data::Keywords::now;
        }
        state.ResumeTiming();

        start = Clock::now();
        const long seconds = setting.nextTime++;
        for (const auto& path : paths) {
            if (change == Change::Content) {
                appendOneByte(path);
            } else {
                const timespec times[2] = {{seconds, 0}, {seconds, 0}};
                ::utimensat(AT_FDCWD, path.c_str(), times, 0);
            }
        }
        burstSeconds += secondsSince(start);
        while (markedFiles(identity) < changed) {
            if (secondsSince(start) > 600)
                throw std::runtime_error("the burst was not recorded within 600 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        markedSeconds += secondsSince(start);

        state.PauseTiming();
        manager->stop();
        Setting::forget(identity);
        state.ResumeTiming();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["marked_s"] = markedSeconds / iterations;
    state.counters["burst_s"] = burstSeconds / iterations;
    state.counters["marked_files_per_s"] = static_cast<double>(changed) * iterations / markedSeconds;
    state.counters["marked/walk"] = walkSeconds / markedSeconds;
}

struct BurstCase {
    const char* name;
    int files;
    Change change;
    int every;
    int iterations;
};

// The last two: five changed files in each of 300 folders of 100.
const BurstCase kCases[] = {
    {"content_10000", 10000, Change::Content, 1, 2},         {"time_only_10000", 10000, Change::TimeOnly, 1, 2},
    {"content_50000", 50000, Change::Content, 1, 1},         {"time_only_50000", 50000, Change::TimeOnly, 1, 1},
    {"content_1500_of_30000", 30000, Change::Content, 20, 2}, {"time_only_1500_of_30000", 30000, Change::TimeOnly, 20, 2},
};

const bool registered = [] {
    for (const BurstCase& burst : kCases)
        benchmark::RegisterBenchmark((std::string("BM_BurstToAllMarked/") + burst.name).c_str(), BM_BurstToAllMarked,
                                     burst.files, burst.change, burst.every)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(burst.iterations);
    return true;
}();

} // namespace
} // namespace zarv::vrfm
