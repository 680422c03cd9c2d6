/*
 * Sends PUT, GET and DELETE chunk commands to a storage service double and checks both ends: the
 * result and error text of the command, and the requests, chunks and connections the double
 * recorded. Chunks are named by the SHA-1 of their bytes, so a test can work out an id again when
 * it needs it. Error replies, odd replies and failing streams must end in a false result with a
 * text in lastError. The interrupt tests hold back the double's PUT replies from a second thread,
 * so that only the interrupt can end the command early.
 */
#include "NetworkTestSupport.h"

#include "network/ChunkCommands.h"
#include "platform/SocketInterrupter.h"
#include "utils/CryptoUtils.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

namespace zarv::test {
namespace {

using namespace network::backup::commands;

// Holds the double's PUT replies while a command runs; a thread of its own
// does `meanwhile` and then releases them once the command returned, or after
// 20 s when it did not.
class HeldPutReplies {
public:
    // The replies are held before the thread starts and before the constructor returns, so a PUT
    // sent afterwards cannot slip through with an early reply.
    explicit HeldPutReplies(StorageServiceDouble& service, std::function<void()> meanwhile = {})
        : service_(service) {
        service_.holdPutReplies();
        releasing_ = std::thread([this, meanwhile = std::move(meanwhile)] {
            if (meanwhile)
                meanwhile();
            for (int tries = 0; tries < 2000 && !returned_; ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Read before the release: a command that comes back only because of the release has
            // not set the flag yet, so this records true for it.
            releasedFirst_ = !returned_;
            service_.releasePutReplies();
        });
    }
    // Joins on every way out of a test, a failed ASSERT included. The thread uses this object and
    // whatever `meanwhile` refers to, so those must be declared before this object.
    ~HeldPutReplies() { commandReturned(); }

    // Whether the replies had to be released before the command returned.
    bool commandReturned() {
        // Set before the join, or the join would sit out the full 20 s.
        returned_ = true;
        // The destructor comes here again after an explicit call; the thread is joined by then and
        // the recorded answer stays the same.
        if (releasing_.joinable())
            releasing_.join();
        return releasedFirst_;
    }

private:
    StorageServiceDouble& service_;
    std::atomic<bool> returned_{false};
    std::atomic<bool> releasedFirst_{false};
    std::thread releasing_;
};

class ChunkCommands : public StorageServiceTest {
protected:
    // The id is the SHA-1 of the bytes as hex text, so equal bytes give equal ids.
    static DHTID chunkIdOf(const std::string& bytes) {
        std::string hex;
        sha1Hex(bytes, hex);
        return DHTID(hex);
    }

    // Sends the bytes as one chunk with a matching declared size. The command ends with this call,
    // so its error text is copied to the fixture for the caller's failure message.
    bool put(const DHTID& id, const std::string& bytes, std::int32_t replicationCount = 2,
             const std::vector<std::string>& locations = {}, ChunkType type = ChunkTypeData) {
        std::istringstream input(bytes);
        PutChunk command(poolID, id, static_cast<std::int32_t>(bytes.size()), replicationCount, owner, "file.7.3",
                         type, locations, input);
        const bool sent = command.sendRequest();
        lastError = command.lastError;
        return sent;
    }

    VaultRingID poolID{"11111111-2222-3333-4444-555555555555"};
    UserID owner{"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"};
    std::string lastError;
};

TEST_F(ChunkCommands, PutThenGetRoundTripsEveryBoundarySize) {
    // An empty body, a single byte, one byte either side of 8 KiB and 8 KiB itself, and one large
    // body of 16 MiB.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(8191), std::size_t(8192), std::size_t(8193),
                             std::size_t(16 * 1024 * 1024)}) {
        const std::string bytes = patternBytes(size, static_cast<unsigned>(size));
        const DHTID id = chunkIdOf(bytes);
        ASSERT_TRUE(put(id, bytes)) << size << ": " << lastError;

        std::ostringstream output;
        GetChunk command(poolID, id, ChunkTypeData, owner, "file.7.3", output, GetChunkSearchDepthData);
        ASSERT_TRUE(command.sendRequest()) << size << ": " << command.lastError;
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings on a mismatch,
        // up to 16 MiB each.
        EXPECT_TRUE(output.str() == bytes) << size;
    }
    // All of them on one kept-alive connection.
    EXPECT_EQ(1u, service->connectionsAccepted());
}

TEST_F(ChunkCommands, PutSendsItsHeadersInOrder) {
    const std::string bytes = "chunk bytes";
    // The first PUT uses a negative count, two locations and another chunk type; the second leaves
    // the locations out, which must drop the header instead of sending it empty.
    ASSERT_TRUE(put(chunkIdOf(bytes), bytes, -1, {"node-a", "node-b"}, ChunkTypeMainUserProfile)) << lastError;
    ASSERT_TRUE(put(chunkIdOf("other"), "other", 3)) << lastError;

    const auto requests = service->requests();
    ASSERT_EQ(2u, requests.size());
    const RecordedRequest& first = requests[0];
    EXPECT_EQ("PUT", first.method);
    EXPECT_EQ("/vrapi/storage/" + poolID.toString() + "/" + chunkIdOf(bytes).str(), first.path);
    const std::vector<std::string> expectedOrder = {"Content-Length", "X-ReplicationCount", "X-Owner", "X-Signature",
                                                    "X-Type", "X-PreferredStorageLocations", "Content-Type"};
    const auto names = first.headerNames();
    // Guards the iterator arithmetic below. Only the first seven names are compared, so further
    // headers may follow them.
    ASSERT_GE(names.size(), expectedOrder.size());
    EXPECT_EQ(expectedOrder, std::vector<std::string>(names.begin(), names.begin() + expectedOrder.size()));
    EXPECT_EQ("11", first.header("Content-Length"));
    EXPECT_EQ("-1", first.header("X-ReplicationCount"));
    EXPECT_EQ(owner.toString(), first.header("X-Owner"));
    EXPECT_EQ("file.7.3", first.header("X-Signature"));
    // The chunk type travels as its number, and the same type is needed to find the stored chunk
    // further down.
    EXPECT_EQ("3", first.header("X-Type"));
    EXPECT_EQ("node-a,node-b", first.header("X-PreferredStorageLocations"));
    EXPECT_EQ("application/octet-stream", first.header("Content-Type"));
    EXPECT_EQ(bytes, first.body);

    EXPECT_FALSE(requests[1].hasHeader("X-PreferredStorageLocations"));
    EXPECT_EQ("3", requests[1].header("X-ReplicationCount"));

    const auto stored = service->chunk(poolID, chunkIdOf(bytes).str(), ChunkTypeMainUserProfile);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(owner.toString(), stored->owner);
    EXPECT_EQ("file.7.3", stored->signature);
}

TEST_F(ChunkCommands, GetAndDeleteSendTheirHeadersInOrderWithoutBody) {
    const std::string bytes = "chunk bytes";
    const DHTID id = chunkIdOf(bytes);
    ASSERT_TRUE(put(id, bytes)) << lastError;
    // Drops the record of the PUT, so that the GET is request 0 and the DELETE request 1.
    service->clearRequests();

    std::ostringstream output;
    GetChunk get(poolID, id, ChunkTypeData, owner, "file.7.3", output, GetChunkSearchDepthMetadata);
    ASSERT_TRUE(get.sendRequest()) << get.lastError;
    DeleteChunk remove(poolID, id, ChunkTypeData, owner, "file.7.3");
    ASSERT_TRUE(remove.sendRequest()) << remove.lastError;

    const auto requests = service->requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("GET", requests[0].method);
    // The whole list is compared here, so an added header, such as a Content-Length for a body
    // that does not exist, fails the test.
    EXPECT_EQ((std::vector<std::string>{"X-Type", "X-Signature", "X-Owner", "X-SearchDepth", "Host"}),
              requests[0].headerNames());
    // The metadata search depth goes out as 0.
    EXPECT_EQ("0", requests[0].header("X-SearchDepth"));
    EXPECT_EQ("DELETE", requests[1].method);
    EXPECT_EQ((std::vector<std::string>{"X-Owner", "X-Type", "X-Signature", "Host"}), requests[1].headerNames());
    // Both commands address the chunk by the same path; the method and the headers make the
    // difference.
    EXPECT_EQ(requests[0].path, requests[1].path);
    EXPECT_FALSE(service->chunk(poolID, id.str(), ChunkTypeData).has_value());
}

TEST_F(ChunkCommands, GetReportsProgressPerStep) {
    // Three full steps and a rest of 100 bytes, to see that the last, shorter step is reported as
    // well.
    const std::string bytes = patternBytes(3 * kChunkReplyStep + 100);
    const DHTID id = chunkIdOf(bytes);
    ASSERT_TRUE(put(id, bytes)) << lastError;

    std::vector<std::int32_t> steps;
    std::ostringstream output;
    ASSERT_TRUE(sendGetChunk(poolID, id, ChunkTypeData, owner, "file.7.3", output, GetChunkSearchDepthData,
                             [&](std::int32_t count) { steps.push_back(count); }));
    constexpr auto kStep = static_cast<std::int32_t>(kChunkReplyStep);
    // The callback gets the size of each step and not a running total; a total would end in 3 *
    // kStep + 100.
    EXPECT_EQ((std::vector<std::int32_t>{kStep, kStep, kStep, 100}), steps);
    EXPECT_TRUE(output.str() == bytes);
}

// A reply whose receiver stops taking bytes midway leaves bytes unread on
// its connection: the next GET still gets its own reply whole.
TEST_F(ChunkCommands, AGetWhoseOutputFailsMidwayFailsAndItsConnectionIsNotKept) {
    // Accepts `room` bytes and then no more. A short count from xsputn makes the ostream's write
    // set its bad bit, which is how the command can notice. With 10 bytes of room left, a write of
    // 4 leaves 6 and a following write of 8 takes only 6.
    class FullAfter : public std::streambuf {
    public:
        explicit FullAfter(std::size_t room) : room_(room) {}

    protected:
        std::streamsize xsputn(const char*, std::streamsize size) override {
            const auto taken = std::min<std::streamsize>(size, static_cast<std::streamsize>(room_));
            room_ -= static_cast<std::size_t>(taken);
            return taken;
        }
        // Single characters draw on the same room. The null pointer is harmless because xsputn
        // only counts and does not read its source.
        int_type overflow(int_type c) override { return xsputn(nullptr, 1) == 1 ? c : traits_type::eof(); }

    private:
        std::size_t room_;
    };
    const std::string large = patternBytes(3 * kChunkReplyStep, 7);
    const std::string small = "the next reply";
    ASSERT_TRUE(put(chunkIdOf(large), large)) << lastError;
    ASSERT_TRUE(put(chunkIdOf(small), small)) << lastError;

    // The room ends 10 bytes into the second of three steps, so the output fails while much of the
    // reply is still to come.
    FullAfter full(kChunkReplyStep + 10);
    std::ostream refusing(&full);
    GetChunk cut(poolID, chunkIdOf(large), ChunkTypeData, owner, "sig", refusing, GetChunkSearchDepthData);
    EXPECT_FALSE(cut.sendRequest());
    // Position 0 means the text starts with these words; what follows them is left open.
    EXPECT_EQ(0u, cut.lastError.find("incomplete chunk: ")) << cut.lastError;

    std::ostringstream output;
    // Had the cut connection gone back to the pool, this GET would read the rest of the large
    // chunk as its own reply.
    GetChunk next(poolID, chunkIdOf(small), ChunkTypeData, owner, "sig", output, GetChunkSearchDepthData);
    ASSERT_TRUE(next.sendRequest()) << next.lastError;
    EXPECT_EQ(small, output.str());
}

TEST_F(ChunkCommands, GetFailsOnAChunkedReplyEvenWithEveryByte) {
    // Without a Content-Length the command cannot tell a whole chunk from a cut one, so it must
    // fail even with status 200.
    service->scriptReply(ScriptedReply::chunkedBody(200, "application/octet-stream", "all the bytes"));
    std::ostringstream output;
    GetChunk command(poolID, chunkIdOf("x"), ChunkTypeData, owner, "sig", output, GetChunkSearchDepthData);
    EXPECT_FALSE(command.sendRequest());
    // The bytes reach the output although the command fails, so a caller must go by the result and
    // not by what was written.
    EXPECT_EQ("all the bytes", output.str());
    EXPECT_EQ("chunk reply without Content-Length (13 bytes received)", command.lastError);
}

TEST_F(ChunkCommands, GetOfAMissingChunkCarriesTheServiceText) {
    std::ostringstream output;
    const DHTID id = chunkIdOf("absent");
    GetChunk command(poolID, id, ChunkTypeData, owner, "sig", output, GetChunkSearchDepthData);
    EXPECT_FALSE(command.sendRequest());
    // The service's message and its detail, here the chunk id, are joined with a dash.
    EXPECT_EQ("chunk not found - " + id.str(), command.lastError);
}

TEST_F(ChunkCommands, RepliesWithABodyWhereNoneIsAllowedFail) {
    // Status 200 alone is not enough: DELETE and PUT expect an empty reply, and a body makes them
    // fail. Each scripted reply serves one request, so it is scripted again for the PUT.
    service->scriptReply(ScriptedReply::withBody(200, "text/plain", "surprise"));
    DeleteChunk remove(poolID, chunkIdOf("x"), ChunkTypeData, owner, "sig");
    EXPECT_FALSE(remove.sendRequest());
    EXPECT_EQ("Message contained an unexpected body", remove.lastError);

    service->scriptReply(ScriptedReply::withBody(200, "text/plain", "surprise"));
    EXPECT_FALSE(put(chunkIdOf("y"), "y"));
    EXPECT_EQ("Message contained an unexpected body", lastError);
}

TEST_F(ChunkCommands, DeleteOfAnotherOwnersChunkIsRefused) {
    const DHTID id = chunkIdOf("mine");
    ASSERT_TRUE(put(id, "mine")) << lastError;
    // The id, type and signature match the stored chunk and only the owner differs, so the refusal
    // can come from nothing else.
    DeleteChunk remove(poolID, id, ChunkTypeData, UserID("99999999-2222-3333-4444-555555555555"), "file.7.3");
    EXPECT_FALSE(remove.sendRequest());
    EXPECT_EQ("not the owner of the chunk - " + id.str(), remove.lastError);
    // A refused DELETE must leave the chunk where it was.
    EXPECT_TRUE(service->chunk(poolID, id.str(), ChunkTypeData).has_value());
}

TEST_F(ChunkCommands, SendPutChunkReportsTheOutcome) {
    const std::string bytes = "via the sink";
    std::istringstream input(bytes);
    EXPECT_TRUE(sendPutChunk(poolID, chunkIdOf(bytes), static_cast<std::int32_t>(bytes.size()), 1, owner, "o",
                             ChunkTypeData, {}, input));
    // Three bytes in the stream against a declared size of 10: the function reports false.
    std::istringstream shortInput("abc");
    EXPECT_FALSE(sendPutChunk(poolID, chunkIdOf(bytes), 10, 1, owner, "o", ChunkTypeData, {}, shortInput));
}

// Another thread's interrupt cuts a PUT the service holds short; its
// connection is closed, never kept for the next request.
TEST_F(ChunkCommands, AnInterruptedPutFailsAtOnceAndItsConnectionIsNotKept) {
    // Leaves one idle connection in the pool, so the PUT below runs on a reused one and the idle
    // count can show whether it came back.
    ASSERT_TRUE(put(chunkIdOf("warm"), "warm")) << lastError;
    ASSERT_EQ(1u, currentPool()->idleCount());
    platform::SocketInterrupter interrupter;
    // Interrupts only once the service holds the PUT, so the command has sent its request and is
    // waiting for the reply. The interrupter is declared first because this object's thread refers
    // to it.
    HeldPutReplies held(*service, [&] {
        if (service->waitForHeldPut(std::chrono::seconds(60)))
            interrupter.interrupt();
    });
    const std::string bytes = patternBytes(100000);
    std::istringstream input(bytes);
    PutChunk command(poolID, chunkIdOf(bytes), static_cast<std::int32_t>(bytes.size()), 1, owner, "o",
                     ChunkTypeData, {}, input);
    command.setInterrupter(&interrupter);
    const bool sent = command.sendRequest();
    // Ends the helper thread before the checks, so no interrupt or release is still under way
    // while they run.
    held.commandReturned();
    EXPECT_FALSE(sent);
    EXPECT_EQ("request interrupted", command.lastError);
    // The connection was idle before the PUT borrowed it; zero shows that it was not given back.
    EXPECT_EQ(0u, currentPool()->idleCount());

    // Once interrupted, nothing more goes out.
    const std::size_t requests = service->requests().size();
    std::istringstream again(bytes);
    EXPECT_FALSE(sendPutChunk(poolID, chunkIdOf(bytes), static_cast<std::int32_t>(bytes.size()), 1, owner, "o",
                              ChunkTypeData, {}, again, &interrupter));
    EXPECT_EQ(requests, service->requests().size());
}

// An interrupt that comes while the body is read, before anything went out:
// the write fails and the kept-alive session reconnects and sends again on a
// new socket, which the interrupt must reach too.
TEST_F(ChunkCommands, AnInterruptBeforeTheBodyWentOutEndsThePutOnTheSessionsNewSocket) {
    // Interrupts each time the command asks for body bytes, before handing them over. Block reads
    // arrive at xsgetn and refills for single characters at underflow, so both are overridden to
    // catch either way of reading.
    class InterruptingInput : public std::stringbuf {
    public:
        InterruptingInput(const std::string& bytes, platform::SocketInterrupter& interrupter)
            : std::stringbuf(bytes), interrupter_(interrupter) {}

    protected:
        std::streamsize xsgetn(char* buffer, std::streamsize count) override {
            interrupter_.interrupt();
            return std::stringbuf::xsgetn(buffer, count);
        }
        int_type underflow() override {
            interrupter_.interrupt();
            return std::stringbuf::underflow();
        }

    private:
        platform::SocketInterrupter& interrupter_;
    };
    ASSERT_TRUE(put(chunkIdOf("warm"), "warm")) << lastError;
    ASSERT_EQ(1u, currentPool()->idleCount());
    // No `meanwhile` is given: the interrupt comes from the input itself, and this object only
    // keeps the service from replying.
    HeldPutReplies held(*service);
    platform::SocketInterrupter interrupter;
    const std::string bytes = patternBytes(3000);
    InterruptingInput buffer(bytes, interrupter);
    std::istream input(&buffer);
    PutChunk command(poolID, chunkIdOf(bytes), static_cast<std::int32_t>(bytes.size()), 1, owner, "o",
                     ChunkTypeData, {}, input);
    command.setInterrupter(&interrupter);
    const bool sent = command.sendRequest();
    // True means the command sat waiting until the 20 s release, which is what happens if the
    // interrupt misses the socket of the second attempt.
    const bool waitedForTheReply = held.commandReturned();
    EXPECT_FALSE(sent);
    EXPECT_EQ("request interrupted", command.lastError);
    EXPECT_FALSE(waitedForTheReply) << "the request went on past the interrupt";
}

} // namespace
} // namespace zarv::test
