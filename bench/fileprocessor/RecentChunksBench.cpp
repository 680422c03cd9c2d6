// The chunk maker over a duplicate-heavy source tree, on one thread, with the
// job's recent chunks at several budgets (0: without them): 40 checkouts of a
// project of 1,000 text files (200 B to 60 KB, about 5.6 KB on average), each
// checkout the one before with 8 files edited and one added, made in
// checkout order as a job takes them; and what the recent chunks cost where
// nothing repeats, 20,000 distinct files of the same kind. Argument: the
// budget in MiB. Counters: "us_a_file" (the maker's thread CPU a file),
// "MB/s", "hits_%" (slices taken from the recent chunks) and "held_MiB" (what
// they hold at the end).

#include "FileTreeBuilder.h"

#include "fileprocessor/filechunker/ChunkMaker.h"
#include "fileprocessor/filechunker/RecentChunks.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zarv::test {
namespace {


struct Slice {
    std::uint64_t offset;
    std::uint64_t length;
};

// Every distinct content once in one file; a checkout is the slices of its files.
struct DuplicateTree {
    std::string path;
    int descriptor = -1;
    std::vector<std::vector<Slice>> checkouts;
    double bytes = 0;
    double files = 0;

    DuplicateTree(int projectFiles, int checkoutCount) {
        char name[] = "/tmp/recent-chunks-bench-XXXXXX";
        descriptor = ::mkstemp(name);
        if (descriptor < 0)
            throw std::runtime_error("no temporary file");
        path = name;
        std::mt19937 random(20261216);
        std::lognormal_distribution<double> sizes(8.1, 1.0);
        std::uint64_t end = 0;
        std::uint32_t seed = 1;
        const auto add = [&] {
            const auto size = std::min<std::size_t>(60000, static_cast<std::size_t>(sizes(random)) + 200);
            const std::string bytes = FileTreeBuilder::contentAt(FileTreeBuilder::Content::Compressible, seed++, 0, size);
            if (::pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(end)) !=
                static_cast<ssize_t>(bytes.size()))
                throw std::runtime_error("write");
            end += bytes.size();
            return Slice{end - bytes.size(), bytes.size()};
        };
        std::vector<Slice> project;
        for (int i = 0; i < projectFiles; ++i)
            project.push_back(add());
        for (int step = 0; step < checkoutCount; ++step) {
            for (int edit = 0; edit < 8; ++edit)
                project[random() % project.size()] = add();
            project.push_back(add());
            checkouts.push_back(project);
            for (const Slice& slice : project)
                bytes += static_cast<double>(slice.length);
            files += static_cast<double>(project.size());
        }
    }
    ~DuplicateTree() {
        ::close(descriptor);
        ::unlink(path.c_str());
    }
};

double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void makeAll(benchmark::State& state, const DuplicateTree& tree) {
    const std::size_t budget = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
    const std::vector<unsigned char> key(32, 0x5a);
    ChunkBytesBudget bytes(64 * 1024 * 1024);
    for (auto _ : state) {
        RecentChunks recent(budget);
        const double start = threadSeconds();
        for (const auto& checkout : tree.checkouts)
            for (const Slice& slice : checkout) {
                MadeChunk chunk;
                const auto outcome = ChunkMaker(key, {}, [] { return false; }, bytes, budget > 0 ? &recent : nullptr)
                                         .make(tree.descriptor, slice.offset, slice.length, chunk);
                if (outcome != ChunkMaker::Outcome::Made)
                    throw std::runtime_error("a slice was not made");
            }
        const double seconds = threadSeconds() - start;
        state.SetIterationTime(seconds);
        state.counters["us_a_file"] = seconds / tree.files * 1e6;
        state.counters["MB/s"] = tree.bytes / 1e6 / seconds;
        state.counters["hits_%"] = 100.0 * static_cast<double>(recent.hits()) / tree.files;
        state.counters["held_MiB"] = static_cast<double>(recent.heldBytes()) / (1024 * 1024);
    }
}
void DuplicateSourceTree(benchmark::State& state) {
    static const DuplicateTree tree(1000, 40);
    makeAll(state, tree);
}
BENCHMARK(DuplicateSourceTree)->Arg(0)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Iterations(3)->UseManualTime()
    ->Unit(benchmark::kSecond);

void UniqueSourceFiles(benchmark::State& state) {
    static const DuplicateTree tree(20000, 1);
    makeAll(state, tree);
}
BENCHMARK(UniqueSourceFiles)->Arg(0)->Arg(16)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace zarv::test
