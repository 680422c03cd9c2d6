// What the double program promises for the chunks it answered: every PUT
// answered 200, from several clients at once, is served by the program
// restarted on the same folder after it was killed, holders included, and no
// chunk is ever served cut short. A folder of the former layout is read.
#include "ChunkRequests.h"
#include "XdgEnvironment.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zarv::test {
namespace {

const std::string kOtherOwner = "11111111-2222-3333-4444-555555555555";

// The program on a data folder and a port of its own; killed when it goes.
class DoubleProgram {
public:
    // Returns only once the program has printed its port line, so callers can connect at once.
    // With no pools given, poolIds stays empty and a restarted program must know its pools from
    // the folder.
    DoubleProgram(const std::string& folder, std::uint16_t port, const std::vector<std::string>& pools)
        : port_(port) {
        std::vector<std::string> arguments{"--data", folder, "--port", std::to_string(port)};
        for (const std::string& pool : pools)
            arguments.insert(arguments.end(), {"--pool", pool});
        Poco::Pipe output;
        process_ = std::make_unique<Poco::ProcessHandle>(
            Poco::Process::launch(ZVRSTORAGE_DOUBLE, arguments, nullptr, &output, nullptr));
        Poco::PipeInputStream lines(output);
        std::string word, value;
        // Blocks until the program writes; if it exits instead, the stream ends and the start
        // counts as failed.
        if (!(lines >> word >> value) || word != "port")
            throw std::runtime_error("zvrstorage_double did not start");
        // One line per pool asked for: a word, the pool's id, then a rest that getline drops.
        for (std::size_t i = 0; i < pools.size() && lines >> word >> value; ++i) {
            poolIds_.push_back(value);
            std::getline(lines, word);
        }
    }
    ~DoubleProgram() { kill(); }

    // SIGKILL leaves the program no chance to flush or tidy up. The wait makes sure it is gone
    // before another starts on the folder, and the reset makes a second call, such as the
    // destructor's, do nothing.
    void kill() {
        if (!process_)
            return;
        ::kill(process_->id(), SIGKILL);
        process_->wait();
        process_.reset();
    }

    std::uint16_t port() const { return port_; }
    const std::vector<std::string>& poolIds() const { return poolIds_; }

private:
    std::uint16_t port_;
    std::vector<std::string> poolIds_;
    std::unique_ptr<Poco::ProcessHandle> process_;
};

// Distinct bytes per chunk; sizes from empty to beyond one transfer block.
std::string chunkBytes(int n) {
    // The size goes by n % 6: chunk 4 has 307,200 bytes, chunk 5 has 1,048,583, and chunks 0, 6
    // and 12 are empty.
    const std::size_t sizes[] = {0, 1, 4000, 65536, 300 * 1024, 1024 * 1024 + 7};
    std::string bytes(sizes[n % std::size(sizes)], '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(n) * 7) % 251);
    return bytes;
}

// 4-64 KiB, every tenth 1 MiB, as a backup's chunks come.
std::string backupChunkBytes(int n) {
    // Chunk 9 gets 1 MiB; chunk 1 gets 4096 + 7919 = 12,015 bytes. The remainder is at most
    // 61,439, so the small ones end at 65,535.
    const std::size_t size = n % 10 == 9 ? 1024 * 1024 : 4096 + static_cast<std::size_t>(n) * 7919 % (60 * 1024);
    std::string bytes(size, '\0');
    // Seeded by n alone, so the expected body is made again for comparing instead of being kept.
    // The + 1 matters for n = 0: a xorshift state of zero would stay zero.
    std::uint64_t state = static_cast<std::uint64_t>(n) * 0x9e3779b97f4a7c15ull + 1;
    for (std::size_t i = 0; i < size; i += 8) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        // The last step may copy fewer than eight bytes: 7 for a body of 12,015.
        std::memcpy(bytes.data() + i, &state, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

// The temporary stream closes at the end of the statement, so the file is complete on return.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class KeptChunksTest : public ::testing::Test {
protected:
    // Port 0 lets the system choose; the socket closes on return, leaving the port for the program
    // to bind.
    static std::uint16_t freePort() {
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        return socket.address().port();
    }

    XdgEnvironment environment;
    const std::string folder = environment.root() + "/storage";
};

TEST_F(KeptChunksTest, ChunksAnsweredToConcurrentPutsAreServedAfterTheProgramWasKilled) {
    constexpr int kClients = 8;
    constexpr int kChunksPerClient = 12;
    // 8 * 12 = 96, one past the last client's own chunk, 95. Since 96 % 6 is 0, its body is empty.
    const int shared = kClients * kChunksPerClient; // one chunk every client PUTs, as its own holder
    auto first = std::make_unique<DoubleProgram>(folder, freePort(), std::vector<std::string>{"p:secret"});
    const std::string pool = first->poolIds().at(0);

    std::vector<std::thread> clients;
    // Each thread writes only its own element and the sums are read after the joins, so no lock is
    // needed.
    std::vector<int> failures(kClients, 0);
    for (int client = 0; client < kClients; ++client)
        clients.emplace_back([&, client] {
            Poco::Net::HTTPClientSession session("127.0.0.1", first->port());
            // Used for the shared chunk only: even clients PUT it as kOwner, odd ones as
            // kOtherOwner, so eight PUTs leave it two owners.
            const std::string owner = client % 2 ? kOtherOwner : kOwner;
            for (int i = 0; i < kChunksPerClient; ++i) {
                const int n = client * kChunksPerClient + i;
                failures[client] += send(session, "PUT", pool, chunkId(n), kOwner, chunkBytes(n)).status != 200;
                // Sent midway, at i = 6, when the other clients are likely busy as well.
                if (i == kChunksPerClient / 2)
                    failures[client] += send(session, "PUT", pool, chunkId(shared), owner, chunkBytes(shared)).status != 200;
            }
        });
    for (std::thread& client : clients)
        client.join();
    for (int client = 0; client < kClients; ++client)
        EXPECT_EQ(0, failures[client]) << "client " << client;
    first->kill();

    // Started without pools: the pool, like the chunks, must come from the folder.
    DoubleProgram second(folder, freePort(), {});
    Poco::Net::HTTPClientSession session("127.0.0.1", second.port());
    for (int n = 0; n <= shared; ++n) {
        const Reply reply = send(session, "GET", pool, chunkId(n), kOwner);
        EXPECT_EQ(200, reply.status) << "chunk " << n;
        // Compared inside EXPECT_TRUE so that a failure prints a length and not up to a megabyte
        // of bytes.
        EXPECT_TRUE(reply.body == chunkBytes(n)) << "chunk " << n << ": " << reply.body.size() << " bytes";
    }
    // Both owners still hold the shared chunk: it goes with the second release only.
    EXPECT_EQ(200, send(session, "DELETE", pool, chunkId(shared), kOwner).status);
    EXPECT_EQ(200, send(session, "GET", pool, chunkId(shared), kOwner).status);
    EXPECT_EQ(200, send(session, "DELETE", pool, chunkId(shared), kOtherOwner).status);
    EXPECT_EQ(404, send(session, "GET", pool, chunkId(shared), kOwner).status);
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/chunks"))
        EXPECT_NE(".new", entry.path().extension()) << entry.path();
}

TEST_F(KeptChunksTest, AKillAtARandomMomentLosesNoAnsweredChunkAndServesNoneCutShort) {
    constexpr int kClients = 8;
    constexpr int kPutsPerClient = 250;
    constexpr int kChunks = kClients * kPutsPerClient;
    const char* replay = std::getenv("KEPT_CHUNKS_SEED");
    const unsigned seed = replay ? static_cast<unsigned>(std::stoul(replay)) : std::random_device()();
    std::cout << "kill moment: seed " << seed << " (replay: KEPT_CHUNKS_SEED=" << seed << ")" << std::endl;
    // Killed once this many PUTs were answered.
    std::mt19937 random(seed);
    // Between 1 and 1800 of the 2000 PUTs, so that some are still to come when the program is
    // killed.
    const int killAfter = std::uniform_int_distribution<int>(1, kChunks * 9 / 10)(random);

    auto first = std::make_unique<DoubleProgram>(folder, freePort(), std::vector<std::string>{"p:secret"});
    const std::string pool = first->poolIds().at(0);
    std::vector<std::atomic<bool>> answered(kChunks);
    std::atomic<int> answers{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client)
        clients.emplace_back([&, client] {
            // The kill breaks the connection in the middle of a request or before the next; the
            // exception ends this client's loop, and what it recorded until then stands.
            try {
                Poco::Net::HTTPClientSession session("127.0.0.1", first->port());
                for (int i = 0; i < kPutsPerClient; ++i) {
                    const int n = client * kPutsPerClient + i;
                    if (send(session, "PUT", pool, chunkId(n), kOwner, backupChunkBytes(n)).status == 200) {
                        // Set only once the 200 was read. A PUT that was kept but whose reply was
                        // lost stays unmarked, and may later be served or not.
                        answered[n] = true;
                        ++answers;
                    }
                }
            } catch (const Poco::Exception&) {
                // The program was killed.
            }
        });
    // Keeps a stuck program from hanging the test; the ASSERT_GE below then fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (answers < killAfter && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // The object stays until the clients are joined, since they read its port; only the process is
    // gone.
    first->kill();
    for (std::thread& client : clients)
        client.join();
    ASSERT_GE(answers, killAfter);
    EXPECT_LT(answers, kChunks);

    DoubleProgram second(folder, freePort(), {});
    Poco::Net::HTTPClientSession session("127.0.0.1", second.port());
    int served = 0;
    for (int n = 0; n < kChunks; ++n) {
        const Reply reply = send(session, "GET", pool, chunkId(n), kOwner);
        if (answered[n])
            EXPECT_EQ(200, reply.status) << "answered chunk " << n;
        // Holds for unanswered chunks too: each is either served whole or not found, never in
        // part.
        if (reply.status == 200) {
            EXPECT_TRUE(reply.body == backupChunkBytes(n)) << "chunk " << n << ": " << reply.body.size() << " bytes";
            ++served;
        } else {
            EXPECT_EQ(404, reply.status) << "chunk " << n;
        }
    }
    // May exceed the answered count by the PUTs that were kept without their reply arriving.
    EXPECT_GE(served, answers.load());
}

TEST_F(KeptChunksTest, AFolderOfTheFormerLayoutIsServedAndItsFilesMovedIntoThePacks) {
    const std::string pool = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string chunks = folder + "/chunks";
    std::filesystem::create_directories(chunks);
    const std::string ownRecord = chunkId(1), listed = chunkId(2);
    // A record in the former layout: it names its body file, pool-1-id, and lists kOwner as the
    // one holder.
    const auto recordOf = [&](const std::string& id) {
        return "{\"pool\": \"" + pool + "\", \"dhtID\": \"" + id + "\", \"type\": 1, \"file\": \"" + pool +
               "-1-" + id + "\", \"owner\": \"" + kOwner + "\", \"signature\": \"" + id + "." + kOwner +
               "\", \"replicationCount\": 1, \"preferredStorageLocations\": \"\", \"holders\": [[\"" + kOwner +
               "\", \"" + id + "." + kOwner + "\"]]}";
    };
    // One chunk with a record file of its own, one listed in the state file.
    writeFile(chunks + "/" + pool + "-1-" + ownRecord, chunkBytes(4));
    writeFile(chunks + "/" + pool + "-1-" + ownRecord + ".json", recordOf(ownRecord));
    writeFile(chunks + "/" + pool + "-1-" + listed, chunkBytes(5));
    // The pool is defined here as well, which is why the program below is started without any.
    writeFile(folder + "/state.json", "{\"pools\": [{\"id\": \"" + pool +
                                          "\", \"name\": \"p\", \"joined\": true, \"enabled\": true, "
                                          "\"password\": \"secret\", \"key\": \"" +
                                          std::string(64, 'a') + "\"}], \"chunks\": [" + recordOf(listed) + "]}");

    {
        DoubleProgram program(folder, freePort(), {});
        Poco::Net::HTTPClientSession session("127.0.0.1", program.port());
        EXPECT_EQ(chunkBytes(4), send(session, "GET", pool, ownRecord, kOwner).body);
        EXPECT_EQ(chunkBytes(5), send(session, "GET", pool, listed, kOwner).body);
        EXPECT_EQ(200, send(session, "DELETE", pool, ownRecord, kOwner).status);
        // kOtherOwner holds nothing here, so it is refused and the chunk stays for the second
        // start.
        EXPECT_EQ(403, send(session, "DELETE", pool, listed, kOtherOwner).status);
    }
    for (const auto& entry : std::filesystem::directory_iterator(chunks))
        EXPECT_EQ(0u, entry.path().filename().string().rfind("pack-", 0)) << entry.path();

    // This start has to read the packs: the deleted chunk must stay gone, and the other must have
    // been moved whole.
    DoubleProgram again(folder, freePort(), {});
    Poco::Net::HTTPClientSession session("127.0.0.1", again.port());
    EXPECT_EQ(404, send(session, "GET", pool, ownRecord, kOwner).status);
    EXPECT_EQ(chunkBytes(5), send(session, "GET", pool, listed, kOwner).body);
}

} // namespace
} // namespace zarv::test
