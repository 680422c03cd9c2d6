// The file chunker on a keyed catalog, with an in-process sink that reads each
// chunk's stream, against the pipeline's limit: the same bytes cut in the same
// slices and run through the chunk format in a plain loop on one thread on the
// agent's engine (ChunkLoop.h), and zlib's loop beside it. Cases: one file of
// 200 MiB of text, one of random bytes, one of 1 GiB (64 KiB runs of text and
// of random bytes in turn), and 20,000 files of 0 to 4 KiB. Each case runs in
// a process of its own, so that its peak memory (getrusage, "peak_MiB") is its
// own; the large file's peak must not grow with its size. Counters: "MB/s" of
// the chunker (project target for the large files: at least 150), "limit_MB/s"
// of the plain loop and "zlib_MB/s" of zlib's, "ratio" (chunker over limit;
// project target for the large file: at least 0.8), "stored_%" (stored bytes
// over plaintext) and "staged" (slices the byte budget sent through a staging
// file); for the small files "files/s", and where the time of one file
// goes: "crypto_us" (the plain loop), "zlib_crypto_us" (zlib's), "catalog_us" (the version row, the
// chunk row and the status update alone), "lookup_us" (a session taken and
// the file's latest version read), "staging_us" (a private temporary file
// created, written, read back and removed).

#include "ChunkLoop.h"
#include "CatalogTestProcess.h"
#include "FileTreeBuilder.h"
#include "IdentityCatalog.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "fileprocessor/filechunker/ChunkMaker.h"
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
    double zlibSeconds = 0;
    double storedBytes = 0;
    double staged = 0;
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
Result runCase(const std::vector<std::uint64_t>& sizes, FileTreeBuilder::Content single, bool measureParts) {
    CatalogTestProcess process;
    process.SetUp();
    Result result;
    {
        IdentityCatalog catalog;
        const std::string plan = catalog.addPlan("bench");
        FileTreeBuilder tree(CatalogTestProcess::folders->root() + "/tree");
        std::vector<data::FileInfo> files;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto content = sizes.size() == 1 ? single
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
        start = Clock::now();
        for (std::size_t i = 0; i < files.size(); ++i)
            zlibLimitFile(files[i].sourcePath, sizes[i], key.data());
        result.zlibSeconds = secondsSince(start);

        ChunkSink sink = [&result](const VaultRingID&, const DHTID&, std::int32_t size, std::int32_t,
                                   const UserID&, const std::string&, const std::vector<std::string>&,
                                   std::istream& in) {
            result.storedBytes += size;
            return readAll(in);
        };
        const std::uint64_t stagedBefore = ChunkMaker::stagedSlices();
        start = Clock::now();
        for (const data::FileInfo& file : files) {
            auto chunker = FileChunker::create(file, catalog.identity, sink, 1, 0, nullptr, {}, key, locations);
            require(chunker && chunker->run(), "chunker");
        }
        result.chunkerSeconds = secondsSince(start);
        result.staged = static_cast<double>(ChunkMaker::stagedSlices() - stagedBefore);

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
Result inChild(const std::vector<std::uint64_t>& sizes, bool measureParts,
               FileTreeBuilder::Content single = FileTreeBuilder::Content::Mixed) {
    return inChildProcess<Result>([&] { return runCase(sizes, single, measureParts); });
}

void report(benchmark::State& state, const Result& result) {
    const double megabytes = result.bytes / 1e6;
    state.counters["MB/s"] = megabytes / result.chunkerSeconds;
    state.counters["limit_MB/s"] = megabytes / result.limitSeconds;
    state.counters["zlib_MB/s"] = megabytes / result.zlibSeconds;
    state.counters["ratio"] = result.limitSeconds / result.chunkerSeconds;
    state.counters["stored_%"] = 100 * result.storedBytes / result.bytes;
    state.counters["staged"] = result.staged;
    state.counters["peak_MiB"] = result.peakKiB / 1024;
}

// Arguments: MiB, and the content: 0 text, 1 random bytes, 2 both in turn.
void LargeFile(benchmark::State& state) {
    const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * FileTreeBuilder::kMiB;
    const auto content = static_cast<FileTreeBuilder::Content>(state.range(1));
    for (auto _ : state) {
        const Result result = inChild({size}, false, content);
        state.SetIterationTime(result.chunkerSeconds);
        report(state, result);
    }
}
BENCHMARK(LargeFile)
    ->Args({200, static_cast<int>(FileTreeBuilder::Content::Compressible)})
    ->Args({200, static_cast<int>(FileTreeBuilder::Content::Incompressible)})
    ->Args({1024, static_cast<int>(FileTreeBuilder::Content::Mixed)})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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
        state.counters["zlib_crypto_us"] = result.zlibSeconds / result.files * 1e6;
        state.counters["catalog_us"] = result.catalogSeconds / result.files * 1e6;
        state.counters["staging_us"] = result.stagingSeconds / result.files * 1e6;
        state.counters["lookup_us"] = result.lookupSeconds / result.files * 1e6;
        state.counters["chunker_us"] = result.chunkerSeconds / result.files * 1e6;
    }
}
BENCHMARK(SmallFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace zarv::test
