// Chunk upload and download over loopback against the storage-service double:
// PutChunk / GetChunk next to the same requests sent by a plain POCO HTTP
// client (the reference). Compare bytes_per_second of Command* with Plain* of
// the same size and thread count; "connections" is the number of connections
// the service accepted in the run.
#include "BenchSupport.h"
#include "network/ChunkCommands.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>

#include <istream>
#include <memory>
#include <streambuf>
#include <string>

namespace {

namespace commands = zarv::network::backup::commands;

// Must be at least the largest size given in chunkSizes: PlainPut and MemoryBuffer take size bytes
// straight from the shared string without checking its length, and substr in startService would
// quietly store a shorter chunk.
constexpr std::size_t kLargest = 16 * 1024 * 1024;
const zarv::VaultRingID kPool("11111111-2222-3333-4444-555555555555");
const zarv::UserID kOwner("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");

// Seekable view of bytes that stay where they are.
class MemoryBuffer : public std::streambuf {
public:
    // The const_cast is needed because setg takes char*. Just a get area is set and no put area,
    // so writes through the stream fail instead of changing the bytes. The caller keeps the memory
    // alive for as long as the buffer is used.
    MemoryBuffer(const char* data, std::size_t size) {
        char* begin = const_cast<char*>(data);
        setg(begin, begin, begin + size);
    }

protected:
    // Moves the read position relative to the start, the current position or the end, and returns
    // the new offset from the start. The end itself is a valid target: with 65536 bytes, offset 0
    // from the end gives 65536, while offset 1 from the end gives -1 and leaves the position as it
    // was.
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        char* target = (dir == std::ios_base::beg ? eback() : dir == std::ios_base::cur ? gptr() : egptr()) + offset;
        if (target < eback() || target > egptr())
            return pos_type(-1);
        setg(eback(), target, egptr());
        return pos_type(target - eback());
    }
    // The base class version always fails, so seeking to an absolute position, such as a rewind to
    // a saved one, needs this override.
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override {
        return seekoff(off_type(position), std::ios_base::beg, mode);
    }
};

struct Fixture : zarv::bench::BenchEnvironment {
    Fixture() : bytes(kLargest, '\0') {
        // Fills the buffer with a repeatable pattern: the cast keeps the low 8 bits of the shifted
        // product, so index 0 gives 0 and index 1 gives 324027, of which 187 remains.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 2654435761u >> 13);
    }

    // Written in the constructor and just read afterwards, so the benchmark threads share it
    // without a lock.
    std::string bytes;
};

Fixture& fixture() {
    // Created on first use and never deleted, so the environment and its application are not torn
    // down during static destruction at exit.
    static Fixture* instance = new Fixture;
    return *instance;
}

// Thread 3 gets 39 zeros followed by '3'. Ids are distinct for up to ten threads; thread 12 would
// share the chunk of thread 2.
std::string chunkIdFor(int thread) {
    std::string id(40, '0');
    id[39] = static_cast<char>('0' + thread % 10);
    return id;
}

// A fresh service (on a new port, so the agent makes a fresh session pool) for each run.
void startService(const benchmark::State& state) {
    Fixture& f = fixture();
    f.restartService();
    const auto size = static_cast<std::size_t>(state.range(0));
    // Stores one chunk per thread under the id that thread will use, so the GET runs find their
    // data. The PUT runs get the same setup and therefore send to an id that is already present.
    for (int thread = 0; thread < state.threads(); ++thread) {
        zarv::test::DoubleChunk chunk;
        chunk.bytes = f.bytes.substr(0, size);
        chunk.owner = kOwner.toString();
        f.service->storeChunk(kPool, chunkIdFor(thread), zarv::ChunkTypeData, chunk);
    }
}

// Runs after the threads have reported, because reportRun still reads the connection count from
// the service. The rest of the fixture stays for the next run.
void stopService(const benchmark::State&) {
    fixture().service.reset();
}

void reportRun(benchmark::State& state, std::size_t size) {
    // Each thread reports its own share and the library adds them up: 100 iterations of 65536
    // bytes count as 6553600 for that thread.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    zarv::bench::reportConnections(state, *fixture().service);
}

void CommandPut(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const zarv::DHTID id(chunkIdFor(state.thread_index()));
    for (auto _ : state) {
        // The buffer, stream and command are built anew inside the timed loop, so reading starts
        // at the first byte again and the cost of building them is part of the result.
        MemoryBuffer buffer(fixture().bytes.data(), size);
        std::istream input(&buffer);
        commands::PutChunk command(kPool, id, static_cast<std::int32_t>(size), 2, kOwner, "origin",
                                   zarv::ChunkTypeData, {}, input);
        if (!command.sendRequest()) {
            state.SkipWithError(command.lastError.c_str());
            // SkipWithError does not leave the loop by itself, hence the break.
            break;
        }
    }
    reportRun(state, size);
}

void CommandGet(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const zarv::DHTID id(chunkIdFor(state.thread_index()));
    for (auto _ : state) {
        // The downloaded bytes are dropped, so success here rests on the result of sendRequest;
        // PlainGet also compares the length.
        Poco::NullOutputStream output;
        commands::GetChunk command(kPool, id, zarv::ChunkTypeData, kOwner, "origin", output,
                                   zarv::GetChunkSearchDepthData);
        if (!command.sendRequest()) {
            state.SkipWithError(command.lastError.c_str());
            break;
        }
    }
    reportRun(state, size);
}

// The reference: one kept-alive POCO session per thread, the same request.
void PlainPut(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string path = "/vrapi/storage/" + kPool.toString() + "/" + chunkIdFor(state.thread_index());
    Poco::Net::HTTPClientSession session("127.0.0.1", fixture().service->port());
    session.setKeepAlive(true);
    for (auto _ : state) {
        Poco::Net::HTTPRequest request("PUT", path, Poco::Net::HTTPMessage::HTTP_1_1);
        // Has to equal the number of bytes written below, since it marks where the body ends on a
        // connection that stays open.
        request.setContentLength64(static_cast<Poco::Int64>(size));
        request.set("X-ReplicationCount", "2");
        request.set("X-Owner", kOwner.toString());
        request.set("X-Signature", "origin");
        request.set("X-Type", "0");
        request.setContentType("application/octet-stream");
        session.sendRequest(request).write(fixture().bytes.data(), static_cast<std::streamsize>(size));
        Poco::Net::HTTPResponse response;
        Poco::NullOutputStream discard;
        // The reply is read to its end before the next request, as the session can be reused just
        // when nothing of the old reply is left in it.
        Poco::StreamCopier::copyStream(session.receiveResponse(response), discard);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
            state.SkipWithError("PUT failed");
            break;
        }
    }
    reportRun(state, size);
}

void PlainGet(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string path = "/vrapi/storage/" + kPool.toString() + "/" + chunkIdFor(state.thread_index());
    Poco::Net::HTTPClientSession session("127.0.0.1", fixture().service->port());
    session.setKeepAlive(true);
    for (auto _ : state) {
        Poco::Net::HTTPRequest request("GET", path, Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("X-Type", "0");
        request.set("X-Signature", "origin");
        request.set("X-Owner", kOwner.toString());
        request.set("X-SearchDepth", "1");
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        Poco::NullOutputStream discard;
        const auto copied = Poco::StreamCopier::copyStream(session.receiveResponse(response), discard);
        // A reply with status 200 but too few bytes also counts as a failure, so the reported rate
        // stands for whole chunks.
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK || static_cast<std::size_t>(copied) != size) {
            state.SkipWithError("GET failed");
            break;
        }
    }
    reportRun(state, size);
}

void chunkSizes(benchmark::internal::Benchmark* benchmark) {
    // Three sizes at two thread counts make six runs per benchmark.
    benchmark->Arg(64 * 1024)->Arg(1024 * 1024)->Arg(16 * 1024 * 1024);
    // Wall-clock time is used for the rates because the threads spend part of each request waiting
    // on sockets, which CPU time would leave out.
    benchmark->Threads(1)->Threads(4)->UseRealTime()->MinTime(1.0);
    benchmark->Setup(startService)->Teardown(stopService);
}

BENCHMARK(CommandPut)->Apply(chunkSizes);
BENCHMARK(PlainPut)->Apply(chunkSizes);
BENCHMARK(CommandGet)->Apply(chunkSizes);
BENCHMARK(PlainGet)->Apply(chunkSizes);

} // namespace
