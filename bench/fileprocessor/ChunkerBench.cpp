// The file chunker on a keyed catalog, with an in-process sink that reads each
// chunk's stream, against the pipeline's limit: the same bytes cut in the same
// slices and run through SHA-1, zlib (level -1), AES-256-CBC and SHA-1 of the
// result in a plain loop on one thread. Cases: one file of 200 MiB and one of
// 1 GiB (64 KiB runs of text and of random bytes in turn), and 20,000 files of
// 0 to 4 KiB. Each case runs in a process of its own, so that its peak memory
// (getrusage, "peak_MiB") is its own; the large file's peak must not grow with
// its size. Counters: "MB/s" of the chunker and "limit_MB/s" of the plain
// loop, "ratio" (chunker over limit; project target for the large file: at
// least 0.8); for the small files "files/s", and where the time of one file
// goes: "crypto_us" (the plain loop), "catalog_us" (the version row, the
// chunk row and the status update alone), "lookup_us" (a session taken and
// the file's latest version read), "staging_us" (a private temporary file
// created, written, read back and removed).

#include "ChunkLoop.h"
#include "CatalogTestProcess.h"
#include "FileTreeBuilder.h"
#include "IdentityCatalog.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "fileprocessor/filechunker/FileChunker.h"
#include "utils/ExclusiveTemporaryFile.h"
#include "utils/Folders.h"

#include <Poco/Data/Session.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <fcntl.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarv::test {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Result {
    double chunkerSeconds = 0;
    double limitSeconds = 0;
    double bytes = 0;
    double files = 0;
    double peakKiB = 0;
    double catalogSeconds = 0;
    double stagingSeconds = 0;
    double lookupSeconds = 0;
    bool ok = false;
};

bool readAll(std::istream& in) {
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    }
    return true;
}

// Runs in the child: sets up a keyed catalog and the files, times both loops.
Result runCase(const std::vector<std::uint64_t>& sizes, bool measureParts) {
    CatalogTestProcess process;
    process.SetUp();
    Result result;
    {
        IdentityCatalog catalog;
        const std::string plan = catalog.addPlan("bench");
        FileTreeBuilder tree(CatalogTestProcess::folders->root() + "/tree");
        std::vector<data::FileInfo> files;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto content = sizes.size() == 1 ? FileTreeBuilder::Content::Mixed
                                 : i % 2 ? FileTreeBuilder::Content::Incompressible
                                         : FileTreeBuilder::Content::Compressible;
            const std::string path =
                tree.file("d" + std::to_string(i / 1000) + "/f" + std::to_string(i), sizes[i], content,
                          static_cast<std::uint32_t>(i + 1));
            files.push_back(catalog.addFile(plan, path));
            result.bytes += static_cast<double>(sizes[i]);
        }
        result.files = static_cast<double>(files.size());
        const std::vector<unsigned char> key(32, 0x5a);
        const std::vector<std::string> locations;

        auto start = Clock::now();
        for (std::size_t i = 0; i < files.size(); ++i)
            limitFile(files[i].sourcePath, sizes[i], key.data());
        result.limitSeconds = secondsSince(start);

        ChunkSink sink = [](const VaultRingID&, const DHTID&, std::int32_t, std::int32_t, const UserID&,
                            const std::string&, const std::vector<std::string>&, std::istream& in) {
            return readAll(in);
        };
        start = Clock::now();
        for (const data::FileInfo& file : files) {
            auto chunker = FileChunker::create(file, catalog.identity, sink, 1, 0, nullptr, {}, key, locations);
            require(chunker && chunker->run(), "chunker");
        }
        result.chunkerSeconds = secondsSince(start);

        if (measureParts) {
            start = Clock::now();
            Poco::Data::Session session = catalog.session();
            data::StoredFileVersionStore versions(&session);
            data::ChunkInfoStore chunks(&session);
            for (const data::FileInfo& file : files) {
                data::StoredFileVersion version;
                version.status = data::StoredFileVersion::StatusStoring;
                require(versions.addFileVersion(file, version), "version");
                data::ChunkInfo chunk;
                chunk.dataGUID = DHTID(std::string(DHTID::kTextLength, 'a'));
                chunk.setPlainTextDigest(std::string(40, 'b'));
                require(chunks.addChunk(version, chunk), "chunk");
                version.status = data::StoredFileVersion::StatusStored;
                require(versions.updateStatusAndDates(version), "status");
            }
            result.catalogSeconds = secondsSince(start);

            start = Clock::now();
            for (const data::FileInfo& file : files) {
                Poco::Data::Session fresh = data::getBackupSession(catalog.identity);
                data::StoredFileVersion latest;
                require(data::StoredFileVersionStore(&fresh).getLatestFileVersion(file.fileInfoGUID, latest),
                        "latest");
            }
            result.lookupSeconds = secondsSince(start);

            const std::string folder = getPrivateTemporaryPath();
            const std::string bytes(2048, 'x');
            start = Clock::now();
            for (std::size_t i = 0; i < files.size(); ++i) {
                ExclusiveTemporaryFile staged(folder);
                staged.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                staged.stream().flush();
                staged.rewind();
                readAll(staged.stream());
            }
            result.stagingSeconds = secondsSince(start);
        }
        struct rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        result.peakKiB = static_cast<double>(usage.ru_maxrss);
        result.ok = true;
    }
    CatalogTestProcess::folders.reset(); // removes the files
    return result;
}

// The case in a child process of its own.
Result inChild(const std::vector<std::uint64_t>& sizes, bool measureParts) {
    return inChildProcess<Result>([&] { return runCase(sizes, measureParts); });
}

void report(benchmark::State& state, const Result& result) {
    const double megabytes = result.bytes / 1e6;
    state.counters["MB/s"] = megabytes / result.chunkerSeconds;
    state.counters["limit_MB/s"] = megabytes / result.limitSeconds;
    state.counters["ratio"] = result.limitSeconds / result.chunkerSeconds;
    state.counters["peak_MiB"] = result.peakKiB / 1024;
}

void LargeFile(benchmark::State& state) {
    const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * FileTreeBuilder::kMiB;
    for (auto _ : state) {
        const Result result = inChild({size}, false);
        state.SetIterationTime(result.chunkerSeconds);
        report(state, result);
    }
}
BENCHMARK(LargeFile)->Arg(200)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void SmallFiles(benchmark::State& state) {
    std::vector<std::uint64_t> sizes;
    for (std::uint64_t i = 0; i < 20000; ++i)
        sizes.push_back((i * 2654435761u) % 4097); // 0 to 4 KiB, spread evenly
    for (auto _ : state) {
        const Result result = inChild(sizes, true);
        state.SetIterationTime(result.chunkerSeconds);
        report(state, result);
        state.counters["files/s"] = result.files / result.chunkerSeconds;
        state.counters["crypto_us"] = result.limitSeconds / result.files * 1e6;
        state.counters["catalog_us"] = result.catalogSeconds / result.files * 1e6;
        state.counters["staging_us"] = result.stagingSeconds / result.files * 1e6;
        state.counters["lookup_us"] = result.lookupSeconds / result.files * 1e6;
        state.counters["chunker_us"] = result.chunkerSeconds / result.files * 1e6;
    }
}
BENCHMARK(SmallFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace zarv::test
