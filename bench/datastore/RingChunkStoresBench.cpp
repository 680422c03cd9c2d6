// The digests, page walks, batch commit and chunk bytes of the storage side's
// chunk stores, and a replication work-list build and walk, on a keyed and on a plain database in one run (reported as
// KeyedPlainPair.h says).

#include "KeyedPlainPair.h"

#include "datastore/ring/LocalDataStore.h"
#include "datastore/ring/MachineStore.h"
#include "datastore/ring/ProducedDataLocationStore.h"
#include "datastore/ring/StorageNodeStore.h"
#include "datastore/ring/StoredDataOwnerStore.h"
#include "datastore/ring/StoredDataStore.h"
#include "datastore/ring/replication/ReplicateInfoStore.h"
#include "sqliteutils/PocoTransactionHelper.h"
#include "utils/CryptoUtils.h"
#include "utils/MachineIdentity.h"

#include <memory>
#include <sstream>
#include <vector>

using namespace Poco::Data::Keywords;

namespace zarv::data {
namespace {

// Times the chunk stores of the storage side on a keyed and a plain database with the same rows:
// ownership and location digests, page walks, the commit of a batch, chunk bytes and the
// replication work list. NodePair holds the owners and chunk bytes, RingPair the locations, local
// data, machines and replication records. Large tables are filled by insertRows, with chunkText(i)
// as the id of row i, so both sides and later batches can make the same ids again. Most benchmarks
// go through time(); those that must leave a preparation on the same session out of the figure
// loop over the two pools themselves. Row counts are checked against the fill, so the counts and
// divisors have to change together.
constexpr int kOwnerRows = 200000;      // half of them the measured machine's
constexpr int kLocationRows = 100000;
constexpr int kLocalRows = 200000;      // on four local nodes
constexpr int kPageSize = 1000;
// Owner rows alternate between these two machines, which are also the two members of the ring in
// localDataRing().
const MachineID kMeasured("0000000a-000a-000a-000a-00000000000a");
const MachineID kOther("0000000b-000b-000b-000b-00000000000b");
const std::vector<std::string> kLocalNodes{"local-1", "local-2", "local-3", "local-4"};

using NodePair = KeyedPlainPair<DataStorageSchemaConfig>;
using RingPair = KeyedPlainPair<P2PDHTSchemaConfig>;

// Ring tables look up this machine's id: made once, in the first ring's folders.
std::unique_ptr<RingPair> makeRing() {
    auto pair = std::make_unique<RingPair>();
    // Follows the creation of the pair, whose environment supplies the folders in which the id is
    // made.
    getMachineID(true);
    return pair;
}

// Id of chunk i as 40 hex digits. It is the same on every call, so two fills overlap exactly where
// their numbers do, and SHA-1 spreads the ids evenly over the ring, which the range walk counts
// on.
std::string chunkText(int i) {
    std::string hash;
    sha1Hex("chunk " + std::to_string(i), hash);
    return hash;
}

// Rows written with one multi-row bind in one transaction.
template <class... Columns>
void insertRows(Poco::Data::Session& session, const std::string& sql, Columns&... columns) {
    // The columns are vectors of equal length, one element per row, in the order of the
    // placeholders. They come by reference because use() keeps a reference, so they must live
    // until execute() has run.
    PocoTransactionHelper transaction(session);
    Poco::Data::Statement insert(session);
    insert << sql;
    // The fold applies Poco's comma operator once for each column from left to right, so the first
    // column goes to the first placeholder.
    static_cast<void>((insert, ..., use(columns)));
    // The statement was built without `now`, so nothing is written before this call.
    insert.execute();
    transaction.commit();
}

NodePair& ownerDatabase() {
    static std::unique_ptr<NodePair> pair = [] {
        auto made = std::make_unique<NodePair>();
        made->forEach([](Poco::Data::Session& session) {
            std::vector<std::string> ids, users, machines, origins;
            std::vector<int> types;
            for (int i = 0; i < kOwnerRows; ++i) {
                ids.push_back(chunkText(i));
                // Every third row is of type 2, so both machines own chunks of both types.
                types.push_back(i % 3 == 0 ? 2 : 0);
                users.push_back("00000002-0002-0002-0002-000000000002");
                // Even rows go to the measured machine, exactly 100,000 of 200,000; the digest and
                // walk checks expect kOwnerRows / 2.
                machines.push_back((i % 2 == 0 ? kMeasured : kOther).toString());
                origins.push_back("f." + std::to_string(i));
            }
            // No column list is given, so the vectors must follow the column order of the table.
            insertRows(session, "INSERT INTO StoredDataOwner VALUES (?, ?, ?, ?, ?)", ids, types, users, machines,
                       origins);
            // The statistics the pool gathers when it opens a database.
            require(runAnalyze(session), "ANALYZE");
        });
        return made;
    }();
    return *pair;
}

// Argument 0 measures the digest with an emptied cache table, argument 1 with whatever earlier
// iterations left there.
void BM_OwnershipDigest(benchmark::State& state) {
    NodePair& pair = ownerDatabase();
    const bool cached = state.range(0) == 1;
    double keyed = 0, plain = 0;
    for (auto _ : state) {
        if (!cached) {
            // Runs before time(), so the delete isn't part of the figure.
            pair.forEach([](Poco::Data::Session& s) { s << "DELETE FROM StoredDataOwnerHashCache", now; });
        }
        pair.time(
            [](Poco::Data::Session& session) {
                std::int32_t count = 0;
                std::string hash;
                require(StoredDataOwnerStore(&session).getOwnershipDigest(kMeasured, count, hash), "digest");
                // Shows that the digest covered the measured machine's rows and not those of the
                // other one.
                require(count == kOwnerRows / 2, "owned rows");
            },
            keyed, plain);
    }
    report(state, keyed, plain, 1);
}
BENCHMARK(BM_OwnershipDigest)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OwnersPageWalk(benchmark::State& state) {
    NodePair& pair = ownerDatabase();
    double keyed = 0, plain = 0;
    for (auto _ : state) {
        pair.time(
            [](Poco::Data::Session& session) {
                StoredDataOwnerStore store(&session);
                // An empty cursor starts the walk, and the store moves it on with each page.
                std::string cursor;
                std::size_t rows = 0;
                std::vector<StoredDataOwner> page;
                do {
                    // The size must be that of this page alone. Rows left from the page before
                    // would be counted again and could keep the loop from ever seeing an empty
                    // page.
                    page.clear();
                    require(store.getOwnersPage(kMeasured, kPageSize, cursor, page), "owners page");
                    rows += page.size();
                } while (!page.empty());
                // 100,000 rows in pages of 1,000 take 100 full pages and a last empty one, which
                // is timed too.
                require(rows == kOwnerRows / 2, "walked rows");
            },
            keyed, plain);
    }
    report(state, keyed, plain, 1);
}
BENCHMARK(BM_OwnersPageWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

// Writes kLocationRows rows for the chunks numbered from `first`, all placed on "node", the name
// the digest and the commit ask for.
void fillLocations(Poco::Data::Session& session, const std::string& table, int first) {
    std::vector<std::string> ids, origins, nodes;
    std::vector<int> types;
    for (int i = first; i < first + kLocationRows; ++i) {
        ids.push_back(chunkText(i));
        types.push_back(0);
        origins.push_back("f." + std::to_string(i));
        nodes.push_back("node");
    }
    // The table name is joined into the text because SQL placeholders can stand only for values.
    insertRows(session, "INSERT INTO " + table + " VALUES (?, ?, ?, ?)", ids, types, origins, nodes);
}

void BM_LocationDigest(benchmark::State& state) {
    static std::unique_ptr<RingPair> pair = [] {
        auto made = makeRing();
        made->forEach([](Poco::Data::Session& s) { fillLocations(s, "ProducedDataLocation", 0); });
        return made;
    }();
    double keyed = 0, plain = 0;
    for (auto _ : state) {
        // Emptied before each iteration and outside the timing, so a digest kept from the last
        // iteration can't be returned.
        pair->forEach([](Poco::Data::Session& s) { s << "DELETE FROM ProducedDataLocationHashCache", now; });
        pair->time(
            [](Poco::Data::Session& session) {
                std::int32_t count = 0;
                std::string hash;
                require(ProducedDataLocationStore(&session).getLocationDigest("node", count, hash), "digest");
                require(count == kLocationRows, "location rows");
            },
            keyed, plain);
    }
    report(state, keyed, plain, 1);
}
BENCHMARK(BM_LocationDigest)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CommitTemporaryLocations(benchmark::State& state) {
    // Not static as in the other ring benchmarks: the commits change the location table, so each
    // run starts from a new ring.
    std::unique_ptr<RingPair> ring = makeRing();
    RingPair& pair = *ring;
    pair.forEach([](Poco::Data::Session& s) { fillLocations(s, "ProducedDataLocation", 0); });
    double keyed = 0, plain = 0;
    int batch = 1;
    for (auto _ : state) {
        // One session from the temporary table to the commit.
        for (VRSessionPool<P2PDHTSchemaConfig>* pool : {&pair.plain, &pair.keyed}) {
            Poco::Data::Session session = pool->get();
            ProducedDataLocationStore store(&session);
            // A temporary table in SQLite belongs to the connection that made it, so the fill and
            // the commit below have to use this same session.
            require(store.createTemporaryTable(), "temporary table");
            // Batch 1 covers chunks 50,000 to 149,999 while the table holds 0 to 99,999, so half
            // are known and half are new. Each later batch moves on by another 50,000. The product
            // is taken before the division, as 1 / 2 would be 0 in integers.
            fillLocations(session, "tmp_ProducedDataLocation", batch * kLocationRows / 2);
            // The clock starts after the fill, so only the commit counts.
            const auto start = Clock::now();
            require(store.commitTemporaryLocations("node"), "commit");
            (pool == &pair.plain ? plain : keyed) += secondsSince(start);
        }
        // Moved on only after both databases have had the same batch.
        ++batch;
    }
    report(state, keyed, plain, 1);
}
BENCHMARK(BM_CommitTemporaryLocations)->Unit(benchmark::kMillisecond)->Iterations(3);

// `position` is the machine's place on the ring, given as 40 hex digits like the chunk ids.
Machine ringMachine(const MachineID& id, const std::string& position) {
    Machine machine;
    machine.machineVRGUID = id;
    machine.machineDHT_ID = DHTID(position);
    machine.hostname = "host";
    machine.status = Machine::Online;
    return machine;
}

// The two machines stand at a quarter and three quarters of the id space, so the arc between them
// is half the ring. They are built from kMeasured and kOther, which must stay above them in this
// file to be initialised first.
const Machine kFirst = ringMachine(kMeasured, "4000000000000000000000000000000000000000");
const Machine kSecond = ringMachine(kOther, "c000000000000000000000000000000000000000");

RingPair& localDataRing() {
    static std::unique_ptr<RingPair> pair = [] {
        auto made = makeRing();
        made->forEach([](Poco::Data::Session& session) {
            StorageNodeStore nodes(&session);
            for (const std::string& guid : kLocalNodes) {
                StorageNode node;
                node.storageNodeGUID = guid;
                // The nodes belong to this machine, whose id makeRing() has already made.
                node.machineVRGUID = getMachineID();
                node.name = guid;
                node.databaseFilePath = "/nowhere/" + guid;
                require(nodes.addStorageNode(node), "local node");
            }
            MachineStore machines(&session);
            require(machines.addMachine(kFirst) && machines.addMachine(kSecond), "machines");
            std::vector<std::string> ids, guids;
            std::vector<int> types;
            for (int i = 0; i < kLocalRows; ++i) {
                ids.push_back(chunkText(i));
                types.push_back(0);
                // The rows go round the four nodes in turn, 50,000 to each.
                guids.push_back(kLocalNodes[static_cast<std::size_t>(i) % kLocalNodes.size()]);
            }
            insertRows(session, "INSERT INTO LocalData VALUES (?, ?, ?)", ids, types, guids);
        });
        return made;
    }();
    return *pair;
}

void BM_BuildRangeDigests(benchmark::State& state) {
    RingPair& pair = localDataRing();
    double keyed = 0, plain = 0;
    for (auto _ : state) {
        pair.time(
            [](Poco::Data::Session& session) {
                // Repeated in full in each iteration on the same unchanged rows, for the arc from
                // kFirst to kSecond.
                require(LocalDataStore(&session).buildRangeDigests(kFirst, kSecond), "build");
            },
            keyed, plain);
    }
    report(state, keyed, plain, 1);
}
BENCHMARK(BM_BuildRangeDigests)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RangePageWalk(benchmark::State& state) {
    RingPair& pair = localDataRing();
    double keyed = 0, plain = 0;
    for (auto _ : state) {
        // The build is not timed; the walk runs on the session that built it.
        for (VRSessionPool<P2PDHTSchemaConfig>* pool : {&pair.plain, &pair.keyed}) {
            Poco::Data::Session session = pool->get();
            LocalDataStore store(&session);
            // The build has to come before the first page is read, since the walk goes over its
            // result.
            require(store.buildRangeDigests(kFirst, kSecond), "build");
            const auto start = Clock::now();
            // This walk's cursor is a number that starts at 0, where the owners' walk uses a
            // string.
            std::uint64_t cursor = 0;
            std::vector<LocalData> page;
            std::size_t rows = 0;
            do {
                page.clear();
                require(store.getRangePage(kPageSize, cursor, page), "range page");
                rows += page.size();
            } while (!page.empty());
            // Hashed ids don't split exactly in half, so any count between 66,666 and 133,333 of
            // the 200,000 rows passes; about 100,000 is expected.
            require(rows > kLocalRows / 3 && rows < kLocalRows * 2 / 3, "half the ring");
            (pool == &pair.plain ? plain : keyed) += secondsSince(start);
        }
    }
    report(state, keyed, plain, 1);
}
BENCHMARK(BM_RangePageWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StoreThenReadChunk(benchmark::State& state) {
    static std::unique_ptr<NodePair> pair = std::make_unique<NodePair>();
    const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
    double keyed = 0, plain = 0;
    int n = 0;
    for (auto _ : state) {
        // Each iteration of a run works on another chunk, and both databases get the same id.
        const DHTID id(chunkText(++n));
        pair->time(
            [&](Poco::Data::Session& session) {
                StoredDataStore chunks(&session);
                // Made inside the work because storing reads the stream to its end; a shared one
                // would have nothing left for the second database.
                std::istringstream in(bytes);
                require(chunks.storeChunk(id, ChunkTypeData, kMeasured, UserID("00000002-0002-0002-0002-000000000002"),
                                          "origin", static_cast<std::int32_t>(bytes.size()), in),
                        "storeChunk");
                std::ostringstream out;
                // Compares only the length of what comes back, not its bytes.
                require(chunks.readChunk(id, ChunkTypeData, out) && out.str().size() == bytes.size(), "readChunk");
            },
            keyed, plain);
    }
    // One operation is a store and a read together.
    report(state, keyed, plain, 1);
}
// Chunks of 64 KiB, 1 MiB and 16 MiB.
BENCHMARK(BM_StoreThenReadChunk)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr int kReplicateRows = 100000;
constexpr int kReplicationNodes = 20;
// Must not exceed kReplicateRows: fillReplication cuts its columns down to this length, and a
// larger value would add empty ids instead.
constexpr int kReplicatedLocations = 50000;
constexpr int kTargetBatch = 100;

// Every record under-replicated; the first half held by one node each.
void fillReplication(Poco::Data::Session& session) {
    for (int n = 0; n < kReplicationNodes; ++n) {
        StorageNode node;
        node.storageNodeGUID = "node-" + std::to_string(n);
        node.machineVRGUID = kOther;
        node.user = UserID("00000002-0002-0002-0002-000000000002");
        node.name = node.storageNodeGUID;
        node.databaseFilePath = "/nowhere/" + node.storageNodeGUID + ".db";
        node.capacity = 10;
        require(StorageNodeStore(&session).addStorageNode(node), "storage node");
    }
    // Comes after the loop because an UPDATE reaches only the rows already there. It sets the
    // space, status and privacy columns directly for all nodes of type 0.
    session << "UPDATE StorageNode SET hasSpaceAvailable = 1, status = 0, isPrivate = 0 WHERE type = 0", now;
    std::vector<std::string> ids, origins, users, nodes;
    std::vector<int> types, required;
    for (int i = 0; i < kReplicateRows; ++i) {
        ids.push_back(chunkText(i));
        types.push_back(0);
        origins.push_back("f." + std::to_string(i));
        users.push_back("00000002-0002-0002-0002-000000000002");
        // Three copies are required but at most one exists, so the first 50,000 records lack two
        // and the others lack three.
        required.push_back(3);
    }
    insertRows(session,
               "INSERT INTO ReplicateInfo(dhtID, chunkType, originID, userID, replicationCountRequired) VALUES (?, ?, "
               "?, ?, ?)",
               ids, types, origins, users, required);
    // Keeps the first 50,000 records, so these locations match ids, types and origins already in
    // ReplicateInfo. All columns are cut alike, as a bulk insert needs equal lengths.
    ids.resize(kReplicatedLocations);
    types.resize(kReplicatedLocations);
    origins.resize(kReplicatedLocations);
    for (int i = 0; i < kReplicatedLocations; ++i) {
        // Spreads the locations evenly, 2,500 to a node; record 23 is on node-3.
        nodes.push_back("node-" + std::to_string(i % kReplicationNodes));
    }
    insertRows(session, "INSERT INTO ProducedDataLocation VALUES (?, ?, ?, ?)", ids, types, origins, nodes);
    require(runAnalyze(session), "ANALYZE");
}

void BM_CollectAndTakeReplicationTargets(benchmark::State& state) {
    static std::unique_ptr<RingPair> pair = [] {
        auto made = makeRing();
        made->forEach(fillReplication);
        return made;
    }();
    double keyed = 0, plain = 0;
    for (auto _ : state) {
        pair->time(
            [](Poco::Data::Session& session) {
                ReplicateInfoStore store(&session);
                // Builds the work list again in each iteration, because the loop below takes from
                // it until nothing is left.
                require(store.collectUnderReplicated(), "collectUnderReplicated");
                std::size_t taken = 0;
                std::list<ReplicateInfo> batch;
                do {
                    // Cleared so that the size counts this batch alone and an empty result can end
                    // the loop.
                    batch.clear();
                    require(store.takeReplicationTargets(kTargetBatch, batch), "takeReplicationTargets");
                    taken += batch.size();
                } while (!batch.empty());
                // Each record must be handed out, in 1,000 batches of 100 and a last empty one.
                require(taken == kReplicateRows, "targets taken");
            },
            keyed, plain);
    }
    report(state, keyed, plain, 1);
}
BENCHMARK(BM_CollectAndTakeReplicationTargets)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
} // namespace zarv::data
