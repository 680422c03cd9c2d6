/*
 * Tests what the commands share, whichever request they send: finding the session pool, checking
 * arguments, turning replies and exceptions into lastError, sending again after a lost connection,
 * and TLS. Commands run against a storage service double whose replies can be scripted and whose
 * connections can be closed. Attempts are counted from three sides: trace lines on the client,
 * requests recorded by the service, and connections it accepted. A command is tried at most twice,
 * and the second attempt has to send the body again from where the stream first stood.
 */
#include "NetworkTestSupport.h"

#include "network/ChunkCommands.h"
#include "network/VaultringCommands.h"
#include "utils/RegistrySettings.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace zarv::test {
namespace {

using network::backup::commands::DeleteChunk;
using network::backup::commands::GetVaultrings;
using network::backup::commands::PutChunk;

// A well-formed id of 40 hex digits that is not derived from the bytes sent; these tests use it
// for whatever body they need.
const DHTID kChunkID("0123456789abcdef0123456789abcdef01234567");

class CommandFramework : public StorageServiceTest {
protected:
    VaultRingID poolID{"11111111-2222-3333-4444-555555555555"};
    UserID owner{"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"};
};

// Starts no service, so there is no port number for the client to read.
class CommandFrameworkWithoutService : public CommandFramework {
protected:
    bool startsService() const override { return false; }
};

TEST_F(CommandFrameworkWithoutService, MissingPortFailsEveryAttempt) {
    GetVaultrings command;
    EXPECT_FALSE(command.sendRequest());
    EXPECT_EQ("unable to retrieve session pool", command.lastError);
    // The trace line is written once per attempt, so two of them show that a missing port is tried
    // again before the command gives up.
    EXPECT_EQ(2u, traceLog().countStartingWith(
                      "NetworkSubsystem::_getSessionPool: Failed to read port number, client unable to connect."));
}

TEST_F(CommandFrameworkWithoutService, NoNetworkSubsystemMeansNoSessionPool) {
    // Takes the network subsystem away. The command must report the same error as for a missing
    // port instead of using a subsystem that is gone.
    application = nullptr;
    GetVaultrings command;
    EXPECT_FALSE(command.sendRequest());
    EXPECT_EQ("unable to retrieve session pool", command.lastError);
}

TEST_F(CommandFramework, ErrorRepliesBecomeTheLastError) {
    // A JSON error gives its message, joined with the detail if there is one. JSON without a
    // message falls back to the reason phrase of the status, and any other media type is named in
    // the error; a missing type shows as a bare slash. 201 and 204 are failures here too, although
    // HTTP counts them as successes.
    const struct {
        ScriptedReply reply;
        const char* lastError;
    } cases[] = {
        {ScriptedReply::jsonError(404, "a", std::string("b")), "a - b"},
        {ScriptedReply::jsonError(500, "a"), "a"},
        {ScriptedReply::withBody(500, "application/json", "{\"other\":1}"), "Internal Server Error"},
        {ScriptedReply::withBody(502, "application/json", "[1]"), "Bad Gateway"},
        {ScriptedReply::withBody(500, "text/html", "<html>oops</html>"),
         "Wrong media type, expected application/json received text/html"},
        {ScriptedReply::withBody(500, "text/html; charset=utf-8", "<html>oops</html>"),
         "Wrong media type, expected application/json received text/html; charset=utf-8"},
        {ScriptedReply::withBody(500, "", ""), "Wrong media type, expected application/json received /"},
        {ScriptedReply::withBody(201, "application/json", "{}"), "Created"},
        {ScriptedReply::withBody(204, "", ""), "Wrong media type, expected application/json received /"},
    };
    for (const auto& c : cases) {
        service->scriptReply(c.reply);
        DeleteChunk command(poolID, kChunkID, ChunkTypeData, owner, "origin");
        EXPECT_FALSE(command.sendRequest());
        EXPECT_EQ(c.lastError, command.lastError) << c.reply.status << " " << c.reply.body;
    }
    // Every error reply was read to its end: one connection served them all.
    EXPECT_EQ(1u, service->connectionsAccepted());
}

TEST_F(CommandFramework, JsonReplyWithCharsetIsAccepted) {
    // The media type is matched without regard to case, and the charset parameter does not matter.
    // The empty array is a valid answer with no entries.
    service->scriptReply(ScriptedReply::withBody(200, "Application/JSON; charset=utf-8", "[]"));
    GetVaultrings command;
    EXPECT_TRUE(command.sendRequest()) << command.lastError;
    EXPECT_TRUE(command.vaultrings.empty());
}

TEST_F(CommandFramework, InvalidJsonFailsTheCommandInsteadOfEscaping) {
    service->scriptReply(ScriptedReply::withBody(200, "application/json", "this is not json"));
    GetVaultrings command;
    EXPECT_FALSE(command.sendRequest());
    // The parser's exception is caught inside sendRequest and turned into text with its type name,
    // so a caller only has to look at the result.
    EXPECT_TRUE(startsWith(command.lastError, "Exception in sendRequest - type: std::runtime_error message: "))
        << command.lastError;

    // The connection stays usable for the next command.
    GetVaultrings next;
    // The scripted reply is used up, so the service answers this one normally.
    EXPECT_TRUE(next.sendRequest()) << next.lastError;
}

TEST_F(CommandFramework, ServiceNotListeningFailsAtOnce) {
    service->stopListening();
    GetVaultrings command;
    EXPECT_FALSE(command.sendRequest());
    EXPECT_TRUE(startsWith(command.lastError,
                           "Exception in sendRequest - type: Poco::Net::ConnectionRefusedException message: "))
        << command.lastError;
    // A refused connection is not taken for a kept-alive one that went stale, so there is no
    // second attempt and no trace of one.
    EXPECT_EQ(0u, traceLog().countStartingWith("got a Poco::Net::NoMessageException"));
}

TEST_F(CommandFramework, ClosedIdleConnectionIsRetriedOnAFreshOne) {
    GetVaultrings first;
    ASSERT_TRUE(first.sendRequest()) << first.lastError;
    // The pool still holds its end of this connection and lends it again; the loss only shows when
    // the next command uses it.
    service->closeIdleConnections();

    GetVaultrings second;
    EXPECT_TRUE(second.sendRequest()) << second.lastError;
    const std::string port = std::to_string(service->port());
    EXPECT_EQ(1u, traceLog().countStartingWith("got a Poco::Net::NoMessageException - "));
    const auto lines = traceLog().lines();
    // The port stands somewhere after the exception's text, so the line is searched for it instead
    // of compared whole.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return startsWith(line, "got a Poco::Net::NoMessageException - ") &&
               line.find(" session port number: " + port) != std::string::npos;
    }));
    // One connection for the first command and one for the second attempt of the second command.
    EXPECT_EQ(2u, service->connectionsAccepted());
}

TEST_F(CommandFramework, LargeUploadOnAClosedConnectionIsSentAgainWhole) {
    GetVaultrings opener;
    ASSERT_TRUE(opener.sendRequest()) << opener.lastError;
    service->closeIdleConnections();

    // The chunk starts inside the stream, as a chunk cut from a larger buffer does.
    const std::string chunk = patternBytes(16 * 1024 * 1024);
    std::istringstream input("prefix" + chunk);
    // Skips the 6 characters of "prefix". A retry that rewound to position 0 instead of 6 would
    // send the prefix and lose the last 6 bytes of the chunk.
    input.seekg(6);
    PutChunk command(poolID, kChunkID, static_cast<std::int32_t>(chunk.size()), 2, owner, "origin", ChunkTypeData, {},
                     input);
    EXPECT_TRUE(command.sendRequest()) << command.lastError;

    const auto stored = service->chunk(poolID, kChunkID.str(), ChunkTypeData);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->bytes == chunk);
    const auto lines = traceLog().lines();
    // With a body this large the loss can show while writing or only when reading the reply, and
    // each has its own trace line. Either will do, but the two together must count exactly one.
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return startsWith(line, "got a Poco::Net::NoMessageException - ") ||
                         startsWith(line, "reused connection failed before the reply - ");
              }));
    // The first attempt never reached the service; the second is one whole request.
    EXPECT_EQ(2u, service->connectionsAccepted());
    // The opener's request and one PUT.
    ASSERT_EQ(2u, service->requests().size());
    EXPECT_EQ(chunk.size(), service->requests()[1].bodySize);
}

TEST_F(CommandFramework, AStreamThatCannotBeRewoundFailsTheRetry) {
    GetVaultrings opener;
    ASSERT_TRUE(opener.sendRequest()) << opener.lastError;
    service->closeIdleConnections();

    // A pipe-like stream: reading works, seeking does not.
    class OneWayBuffer : public std::stringbuf {
    public:
        using std::stringbuf::stringbuf;

    protected:
        // Both ways of seeking report -1, the stream library's sign of failure, so the position
        // can be neither asked for nor restored.
        pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return pos_type(-1); }
        pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(-1); }
    };
    const std::string chunk = patternBytes(4 * 1024 * 1024);
    OneWayBuffer buffer(chunk);
    std::istream input(&buffer);
    PutChunk command(poolID, kChunkID, static_cast<std::int32_t>(chunk.size()), 2, owner, "origin", ChunkTypeData, {},
                     input);
    EXPECT_FALSE(command.sendRequest());
    // The first part is the failure of the second attempt; the part in brackets tells why there
    // was one, which the bare message would hide.
    EXPECT_EQ("failed to stream request body (on a second attempt: the connection of the first was closed before "
              "the reply)",
              command.lastError);
}

TEST_F(CommandFramework, TwoClosedConnectionsGiveUp) {
    // One scripted close for each attempt, so the retry on another connection fails as well.
    service->scriptReply(ScriptedReply::closeBeforeReply());
    service->scriptReply(ScriptedReply::closeBeforeReply());
    GetVaultrings command;
    EXPECT_FALSE(command.sendRequest());
    EXPECT_EQ("too many retries, giving up: the connection was closed before the reply", command.lastError);
    EXPECT_EQ(2u, traceLog().countStartingWith("got a Poco::Net::NoMessageException - "));
    // The service received the request both times, so a command that reports failure may still
    // have reached it.
    EXPECT_EQ(2u, service->requests().size());
}

TEST_F(CommandFramework, ConnectionClosedBeforeTheReplyIsRetriedOnce) {
    // Here the connection is new and the service closes it after taking the request, so the retry
    // is not limited to connections that sat idle in the pool.
    service->scriptReply(ScriptedReply::closeBeforeReply());
    const std::string chunk = patternBytes(100000);
    std::istringstream input(chunk);
    PutChunk command(poolID, kChunkID, static_cast<std::int32_t>(chunk.size()), 2, owner, "origin", ChunkTypeData, {},
                     input);
    EXPECT_TRUE(command.sendRequest()) << command.lastError;
    const auto requests = service->requests();
    ASSERT_EQ(2u, requests.size());
    // Both attempts carried all 100000 bytes, so the stream was put back to its start in between.
    // A PUT may therefore arrive twice, and storing it again must do no harm.
    EXPECT_EQ(chunk.size(), requests[0].bodySize);
    EXPECT_EQ(chunk.size(), requests[1].bodySize);
    EXPECT_TRUE(service->chunk(poolID, kChunkID.str(), ChunkTypeData)->bytes == chunk);
}

TEST_F(CommandFramework, BadArgumentsAreRefusedBeforeAnythingIsSent) {
    std::istringstream empty;
    PutChunk badId(poolID, DHTID("not-a-chunk-id"), 0, 1, owner, "origin", ChunkTypeData, {}, empty);
    EXPECT_FALSE(badId.sendRequest());
    // The message ends after the colon: the refused text is not repeated in it.
    EXPECT_EQ("invalid chunk id: ", badId.lastError);

    // A line break inside a value would end the header and begin another one, here a second
    // X-Owner, so such a value is refused and the header named.
    DeleteChunk badSignature(poolID, kChunkID, ChunkTypeData, owner, "origin\r\nX-Owner: someone-else");
    EXPECT_FALSE(badSignature.sendRequest());
    EXPECT_EQ("invalid header value: X-Signature", badSignature.lastError);

    // The locations are joined into one header, so a line break in one entry spoils the whole
    // value.
    PutChunk badLocation(poolID, kChunkID, 0, 1, owner, "origin", ChunkTypeData, {"node\n"}, empty);
    EXPECT_FALSE(badLocation.sendRequest());
    EXPECT_EQ("invalid header value: X-PreferredStorageLocations", badLocation.lastError);

    PutChunk negativeSize(poolID, kChunkID, -1, 1, owner, "origin", ChunkTypeData, {}, empty);
    EXPECT_FALSE(negativeSize.sendRequest());
    EXPECT_EQ("invalid chunk size: -1", negativeSize.lastError);

    // All four checks came before a request went out. Sent first, a bad argument would cost a
    // round trip and leave the refusal to the service.
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(CommandFramework, BodyOfTheWrongSizeIsNotSent) {
    // 5 and 20 bytes against a declared size of 10: too few would leave the service waiting for
    // the rest, too many would run past the end of the request.
    for (const std::string& body : {std::string("short"), std::string("longer than declared")}) {
        std::istringstream input(body);
        PutChunk command(poolID, kChunkID, 10, 1, owner, "origin", ChunkTypeData, {}, input);
        EXPECT_FALSE(command.sendRequest());
        EXPECT_EQ("failed to stream request body", command.lastError);
    }
    EXPECT_FALSE(service->chunk(poolID, kChunkID.str(), ChunkTypeData).has_value());
}

TEST_F(CommandFramework, PortChangeMovesToANewPool) {
    GetVaultrings first;
    ASSERT_TRUE(first.sendRequest()) << first.lastError;
    const std::uint16_t oldPort = service->port();
    auto oldPool = currentPool();

    // Another double with its own port takes over. No command is told about it; the next one finds
    // the changed number when it asks for its pool.
    StorageServiceDouble replacement;
    GetVaultrings second;
    EXPECT_TRUE(second.sendRequest()) << second.lastError;
    EXPECT_EQ(1u, traceLog().countStartingWith("Port number changed from " + std::to_string(oldPort) + " to " +
                                               std::to_string(replacement.port())));
    EXPECT_EQ(1u, replacement.requests().size());
    // The old service is still running, so a count of one shows that the second command did not go
    // there.
    EXPECT_EQ(1u, service->requests().size());
    EXPECT_NE(oldPool, currentPool());
    EXPECT_EQ(replacement.port(), currentPool()->port());
}

TEST_F(CommandFramework, TlsWithASelfSignedCertificateWhenUseHttpIsZero) {
    // Replaces the fixture's service with one that speaks TLS; the client has to pick that up from
    // the settings.
    startService(StorageServiceDouble::Transport::Https);
    auto pool = service->addPool("Home", "secret");
    GetVaultrings command;
    ASSERT_TRUE(command.sendRequest()) << command.lastError;
    ASSERT_EQ(1u, command.vaultrings.size());
    // Comparing the id of the pool added above proves that the reply was read and parsed over TLS,
    // beyond a completed handshake.
    EXPECT_EQ(pool.id, command.vaultrings.front().ID);
    EXPECT_TRUE(currentPool()->usesTls());
}

TEST_F(CommandFramework, ClosedIdleTlsConnectionIsRetriedOnAFreshOne) {
    startService(StorageServiceDouble::Transport::Https);
    GetVaultrings first;
    ASSERT_TRUE(first.sendRequest()) << first.lastError;
    service->closeIdleConnections();

    // Large enough to be sent in many TLS records, so the loss may come up in the middle of the
    // body; the second attempt must still deliver it whole.
    const std::string chunk = patternBytes(2 * 1024 * 1024);
    std::istringstream input(chunk);
    PutChunk command(poolID, kChunkID, static_cast<std::int32_t>(chunk.size()), 2, owner, "origin", ChunkTypeData, {},
                     input);
    EXPECT_TRUE(command.sendRequest()) << command.lastError;
    EXPECT_TRUE(service->chunk(poolID, kChunkID.str(), ChunkTypeData)->bytes == chunk);
    EXPECT_EQ(2u, service->connectionsAccepted());
}

TEST_F(CommandFramework, CommandsFromManyThreadsShareOnePool) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string bytes = patternBytes(20000 + t, static_cast<unsigned>(t));
            // 39 times 'a' and the thread's digit make 40 hex digits, ending in a2 for thread 2.
            // This holds for up to ten threads. With an id and contents of its own, a thread that
            // got another's reply would notice.
            const DHTID id(std::string(39, 'a') + static_cast<char>('0' + t));
            for (int round = 0; round < kRounds; ++round) {
                std::istringstream input(bytes);
                PutChunk put(poolID, id, static_cast<std::int32_t>(bytes.size()), 1, owner, "o", ChunkTypeData, {},
                             input);
                std::ostringstream output;
                network::backup::commands::GetChunk get(poolID, id, ChunkTypeData, owner, "o", output,
                                                        GetChunkSearchDepthData);
                // Failures are counted and checked after the join. If the PUT fails, the GET is
                // not sent, which would also show in the number of requests below.
                if (!put.sendRequest() || !get.sendRequest() || output.str() != bytes)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
    // A thread sends one command at a time and so borrows one session at a time; more connections
    // than threads would mean that sessions are not reused.
    EXPECT_LE(service->connectionsAccepted(), static_cast<std::size_t>(kThreads));
    // 4 threads * 20 rounds * 2 commands = 160 requests, with no retry among them.
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kRounds * 2), service->requests().size());
}

TEST_F(CommandFramework, MissingUseHttpMeansTls) {
    startService(StorageServiceDouble::Transport::Https);
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryStatus::Ok, platform::RegistryKey::open(platform::Hive::Machine, kProductRegistryKey, key));
    // An absent value must have the same effect as zero. The service speaks only TLS here, so a
    // client that fell back to plain HTTP would fail.
    ASSERT_EQ(platform::RegistryStatus::Ok, key.deleteValue("UseHTTP"));
    GetVaultrings command;
    EXPECT_TRUE(command.sendRequest()) << command.lastError;
    EXPECT_TRUE(currentPool()->usesTls());
}

TEST_F(CommandFramework, SessionsAreKeptAndReused) {
    auto pool = currentPool();
    ASSERT_TRUE(pool);
    auto send = [](const network::PooledClientSession& lent) {
        Poco::Net::HTTPRequest request("GET", "/vrapi/vaultrings", Poco::Net::HTTPMessage::HTTP_1_1);
        lent.session()->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = lent.session()->receiveResponse(response);
        // Reads the reply to its end. Unread bytes on a kept-alive connection would be taken for
        // the start of the next reply.
        body.ignore(std::numeric_limits<std::streamsize>::max());
    };
    {
        // Both are held at the same time, so the pool cannot lend one session twice and has to
        // create two. They go back when the block ends.
        auto a = pool->getSession();
        auto b = pool->getSession();
        send(a);
        send(b);
    }
    EXPECT_EQ(2u, pool->sessionsCreated());
    EXPECT_EQ(2u, pool->idleCount());
    {
        auto a = pool->getSession();
        auto b = pool->getSession();
        send(a);
        send(b);
    }
    // Still two: the second block was served from the idle sessions, and their connections stayed
    // open.
    EXPECT_EQ(2u, pool->sessionsCreated());
    EXPECT_EQ(2u, service->connectionsAccepted());

    // A session whose connection was closed is not lent again.
    {
        auto a = pool->getSession();
        // One of the two idle sessions is taken out and aborted, so it is not put back and one
        // remains.
        a.abort();
    }
    EXPECT_EQ(1u, pool->idleCount());
}

} // namespace
} // namespace zarv::test
