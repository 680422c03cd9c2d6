// Maintenance requests over loopback against the storage-service double:
// GetFileVersionCopyCount, ReplicateChunk and PutStorageDestinations next to
// the same requests sent by a plain POCO keep-alive client (the reference).
// Compare items_per_second of Command* with Plain* of the same request and
// thread count (target: at least 0.7; the commands read the service's port
// from the hive on every attempt); "connections" is the number of connections
// the service accepted in the run.
#include "BenchSupport.h"
#include "network/MaintenanceCommands.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NullStream.h>
#include <Poco/StreamCopier.h>

#include <functional>
#include <string>

namespace {

namespace commands = zarv::network::backup::commands;

const zarv::VaultRingID kPool("11111111-2222-3333-4444-555555555555");
const zarv::UserID kOwner("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
// Built from the two constants above, so it has to stay below them: objects in one file are
// initialised in the order they are defined.
const zarv::VRIdentifier kIdentity(kPool, kOwner, zarv::MachineID("99999999-8888-7777-6666-555555555555"));
const std::string kOrigin = "origin-1";

zarv::bench::BenchEnvironment& environment() {
    // Kept on the heap without a delete, so no destructor runs for it at program exit.
    static auto* instance = new zarv::bench::BenchEnvironment;
    return *instance;
}

zarv::DHTID chunkIdFor(int thread) {
    // Thread 2 gets 39 times 'a' followed by '2'. The last digit repeats after ten threads, so
    // thread 11 would work on the chunk of thread 1.
    std::string id(40, 'a');
    id[39] = static_cast<char>('0' + thread % 10);
    return zarv::DHTID(id);
}

void startService(const benchmark::State& state) {
    zarv::test::StorageServiceDouble& service = environment().restartService();
    zarv::test::DoublePool pool;
    pool.id = kPool;
    pool.name = "bench";
    // The service is new for this run, so the pool and one small chunk per thread are put in again
    // before the threads start.
    service.addPool(pool);
    for (int thread = 0; thread < state.threads(); ++thread)
        service.storeChunk(kPool, chunkIdFor(thread).str(), zarv::ChunkTypeData,
                           zarv::test::DoubleChunk{"bytes", kOwner.toString()});
}

// The threads read the connection count from this service at the end of their run, so it may go
// away just after they are done.
void stopService(const benchmark::State&) {
    environment().service.reset();
}

// Shared loop of the Command* benchmarks: the callback sends one request for the thread's chunk
// and, when it returns false, leaves the reason in the error string. The first failure ends this
// thread's loop.
void runCommands(benchmark::State& state, const std::function<bool(const zarv::DHTID&, std::string&)>& send) {
    const zarv::DHTID id = chunkIdFor(state.thread_index());
    std::string error;
    for (auto _ : state) {
        if (!send(id, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    // One iteration is one request, so items_per_second reads as requests per second, summed over
    // the threads.
    state.SetItemsProcessed(state.iterations());
    zarv::bench::reportConnections(state, *environment().service);
}

// A template because the commands are used here through nothing but sendRequest and lastError. The
// message is copied out since the command is a local of the calling lambda and is gone by the time
// runCommands reports it.
template <class Command>
bool sendCommand(Command& command, std::string& error) {
    if (command.sendRequest())
        return true;
    error = command.lastError;
    return false;
}

void CommandCopyCount(benchmark::State& state) {
    runCommands(state, [](const zarv::DHTID& id, std::string& error) {
        // Built for each request, so its construction is timed too, just as runPlain times the
        // building of its request.
        commands::GetFileVersionCopyCount command(kIdentity, id, zarv::ChunkTypeData, kOrigin);
        return sendCommand(command, error);
    });
}

void CommandReplicate(benchmark::State& state) {
    runCommands(state, [](const zarv::DHTID& id, std::string& error) {
        // The count 3 and the owner have to match the headers set in PlainReplicate, or the two
        // rates compare different requests.
        commands::ReplicateChunk command(kIdentity, id, zarv::ChunkTypeData, kOrigin, kOwner, 3);
        return sendCommand(command, error);
    });
}

void CommandDestinations(benchmark::State& state) {
    runCommands(state, [](const zarv::DHTID& id, std::string& error) {
        // PlainDestinations sends the same two names as one comma-separated header; change both
        // together.
        commands::PutStorageDestinations command(kPool, id, zarv::ChunkTypeData, kOrigin, {"node-a", "node-b"});
        return sendCommand(command, error);
    });
}

// The reference: one kept-alive POCO session per thread, the same requests.
void runPlain(benchmark::State& state, const std::function<Poco::Net::HTTPRequest(const zarv::DHTID&)>& make) {
    const zarv::DHTID id = chunkIdFor(state.thread_index());
    // Opened outside the loop so that its connection can serve all iterations of this thread. The
    // port is read once here, after startService has created the service.
    Poco::Net::HTTPClientSession session("127.0.0.1", environment().service->port());
    session.setKeepAlive(true);
    for (auto _ : state) {
        // Goes through a std::function as runCommands does, so both sides carry the same cost for
        // the indirect call.
        Poco::Net::HTTPRequest request = make(id);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        Poco::NullOutputStream discard;
        // Drains the reply even though its content is not used; unread bytes would get in the way
        // of the next request on this session.
        Poco::StreamCopier::copyStream(session.receiveResponse(response), discard);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    zarv::bench::reportConnections(state, *environment().service);
}

// Builds what the three plain requests have in common. The route may hold a slash itself:
// "storage/destinations" gives /vrapi/storage/destinations/, then the pool and the chunk id.
Poco::Net::HTTPRequest chunkRequest(const std::string& method, const std::string& route, const zarv::DHTID& id) {
    Poco::Net::HTTPRequest request(method, "/vrapi/" + route + "/" + kPool.toString() + "/" + id.str(),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("X-Type", "0");
    request.set("X-OriginID", kOrigin);
    return request;
}

void PlainCopyCount(benchmark::State& state) {
    runPlain(state, [](const zarv::DHTID& id) {
        Poco::Net::HTTPRequest request = chunkRequest("GET", "fileversioncopycount", id);
        request.setContentLength(0);
        return request;
    });
}

void PlainReplicate(benchmark::State& state) {
    runPlain(state, [](const zarv::DHTID& id) {
        Poco::Net::HTTPRequest request = chunkRequest("PUT", "replicate", id);
        request.set("X-Owner", kOwner.toString());
        request.set("X-ReplicationCount", "3");
        // The stated length of zero tells the service that no body follows, and runPlain indeed
        // writes none.
        request.setContentLength(0);
        return request;
    });
}

void PlainDestinations(benchmark::State& state) {
    runPlain(state, [](const zarv::DHTID& id) {
        Poco::Net::HTTPRequest request = chunkRequest("PUT", "storage/destinations", id);
        request.set("X-StorageDestinations", "node-a,node-b");
        request.setContentLength(0);
        request.setContentType("application/octet-stream");
        return request;
    });
}

void threadCounts(benchmark::internal::Benchmark* benchmark) {
    // No size argument is set, so startService must not read state.range here. Two thread counts
    // for six benchmarks make twelve runs.
    benchmark->Threads(1)->Threads(4)->UseRealTime()->MinTime(1.0);
    benchmark->Setup(startService)->Teardown(stopService);
}

// Each command is registered right before its plain counterpart, which puts the two rates to
// compare next to each other in the output.
BENCHMARK(CommandCopyCount)->Apply(threadCounts);
BENCHMARK(PlainCopyCount)->Apply(threadCounts);
BENCHMARK(CommandReplicate)->Apply(threadCounts);
BENCHMARK(PlainReplicate)->Apply(threadCounts);
BENCHMARK(CommandDestinations)->Apply(threadCounts);
BENCHMARK(PlainDestinations)->Apply(threadCounts);

} // namespace
