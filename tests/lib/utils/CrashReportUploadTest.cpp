/*
 * Sends crash report sets from a folder to an HTTPS server double and checks the request, the
 * printed text and which files remain. A set is a .dmp file with the .info and .log of the same
 * stem, where present; it is deleted after a successful answer and kept otherwise. The tests fill
 * the folder, make the server answer, fail or stall, run sendPendingCrashReports and then compare
 * the folder with what the server received. The later tests use a stoppable uploader to cover time
 * limits and cancelling.
 */
#include "CrashReportServerDouble.h"
#include "FileText.h"
#include "WaitUntil.h"
#include "XdgEnvironment.h"

#include "utils/CrashReportUpload.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>

namespace zarv::test {
namespace {

using Certificate = CrashReportServerDouble::Certificate;

// Returning a set makes comparisons independent of the order in which the directory is listed.
std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A test calls startServer before send, because send asks the server for its address when no url
// is given.
class CrashUpload : public ::testing::Test {
protected:
    // The folder must exist even for the cases without files, since the directory iterator in
    // namesIn throws on a missing one.
    void SetUp() override { Poco::File(crashFolder).createDirectories(); }

    void startServer(Certificate certificate = Certificate::Trusted) {
        server = std::make_unique<CrashReportServerDouble>(certificate);
        server->publish();
    }
    std::string path(const std::string& name) const { return crashFolder + "/" + name; }
    void addFile(const std::string& name, const std::string& bytes) { writeWholeFile(path(name), bytes); }

    // Sends the folder's reports to url (the server's when empty) and returns what was printed.
    std::string send(std::string url = {}) {
        if (url.empty())
            url = server->url();
        ::testing::internal::CaptureStdout();
        // An exception is recorded as a failure instead of leaving the function, so the capture of
        // stdout is still ended below. The result is true even when an upload fails, so tests
        // judge the outcome by the text and the files.
        EXPECT_NO_THROW(EXPECT_TRUE(sendPendingCrashReports(crashFolder, url, uploadCrashReport)));
        return ::testing::internal::GetCapturedStdout();
    }

    XdgEnvironment env;
    // Initialised from env, which therefore has to be declared above it.
    std::string crashFolder = env.root() + "/crash_zvrbackup";
    std::unique_ptr<CrashReportServerDouble> server;
};

TEST_F(CrashUpload, ASentSetIsOneHttp10PostWithItsThreeFilesAndIsThenDeleted) {
    startServer();
    const std::string dump(100000, '\x7f');
    addFile("id.dmp", dump);
    addFile("id.info", "application => zvrbackup\n");
    // The mixed line endings show that file contents are sent byte for byte, without text
    // conversion.
    addFile("id.log", "log\r\nlines\n");

    EXPECT_NE(std::string::npos, send().find("1 .dmp files in directory.\n"));

    const auto requests = server->requests();
    ASSERT_EQ(1u, requests.size());
    const ReceivedCrashReport& request = requests.front();
    EXPECT_EQ("POST", request.method);
    EXPECT_EQ("/minidumps", request.path);
    EXPECT_EQ("HTTP/1.0", request.version);
    EXPECT_EQ("application/json", request.header("Accept"));
    EXPECT_EQ(0u, request.header("Content-Type").find("multipart/form-data; boundary="));
    // HTTP/1.0 has no chunked transfer, so the length must be given up front and match the body
    // exactly.
    EXPECT_EQ(std::to_string(request.body.size()), request.header("Content-Length"));
    EXPECT_FALSE(request.hasHeader("Transfer-Encoding"));
    EXPECT_NE("keep-alive", request.header("Connection"));

    ASSERT_EQ(3u, request.parts.size());
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"minidump[dump_file]", "id.dmp", dump},
        {"minidump[info_file]", "id.info", "application => zvrbackup\n"},
        {"minidump[log_file]", "id.log", "log\r\nlines\n"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(std::get<0>(expected[i]), request.parts[i].name);
        EXPECT_EQ(std::get<1>(expected[i]), request.parts[i].fileName);
        EXPECT_EQ("application/octet-stream", request.parts[i].mediaType);
        // Compared inside EXPECT_TRUE so that a mismatch names the part and does not print 100000
        // bytes.
        EXPECT_TRUE(std::get<2>(expected[i]) == request.parts[i].bytes) << request.parts[i].name;
    }
    EXPECT_TRUE(namesIn(crashFolder).empty());
}

// One row of the table below: what lies in the folder, how the server behaves, and what must be
// printed, received and left over. A file name ending in a slash creates a folder of that name.
struct UploadCase {
    const char* name;
    std::vector<std::string> files;                         // made in the crash folder before sending
    std::function<void(CrashReportServerDouble&)> arrange;  // faults, before sending
    Certificate certificate = Certificate::Trusted;
    std::string url;                                        // empty: the server's
    std::string printed;                                    // the count line
    // Per request in order: the parts' names and file names.
    std::vector<std::vector<std::pair<std::string, std::string>>> requests;
    std::set<std::string> left;                             // in the crash folder afterwards
};

void PrintTo(const UploadCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class CrashUploadCases : public CrashUpload, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(CrashUploadCases, SendsKeepsOrDeletesAsTheServerAnswers) {
    const UploadCase& testCase = GetParam();
    // The server is started even for the rows that never reach it, so that its empty request list
    // can be checked.
    startServer(testCase.certificate);
    for (const std::string& name : testCase.files) {
        if (name.back() == '/')
            Poco::File(path(name)).createDirectories();
        else
            addFile(name, "bytes of " + name);
    }
    // An empty std::function means that the server stays as started; calling it would throw.
    if (testCase.arrange)
        testCase.arrange(*server);

    const std::string printed = send(testCase.url);
    EXPECT_NE(std::string::npos, printed.find(testCase.printed + " .dmp files in directory.\n")) << printed;

    std::vector<std::vector<std::pair<std::string, std::string>>> received;
    for (const ReceivedCrashReport& request : server->requests()) {
        received.emplace_back();
        for (const ReceivedFormPart& part : request.parts) {
            received.back().emplace_back(part.name, part.fileName);
            // The content is derived from the file name, so bytes sent under the wrong part would
            // be noticed.
            EXPECT_EQ("bytes of " + part.fileName, part.bytes);
        }
    }
    EXPECT_EQ(testCase.requests, received);
    std::set<std::string> left = namesIn(crashFolder);
    // The folder named c.dmp is taken out before comparing, so the row says nothing about whether
    // it stays. Its point is the count: two dumps are printed, not three.
    left.erase("c.dmp");
    EXPECT_EQ(testCase.left, left);
}

std::pair<std::string, std::string> dumpPart(const std::string& name) {
    return {"minidump[dump_file]", name};
}

// TwoSetsInNameOrder creates b before a, yet a must arrive first. ServerError has two dumps but
// expects one request: after the 500 for a.dmp the second is not tried, and both remain. A 201
// counts as success just as 200 does. The refused, untrusted and plain HTTP rows expect no request
// at all and an untouched folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrashUploadCases,
    ::testing::Values(
        UploadCase{"EmptyFolder", {}, {}, Certificate::Trusted, "", "0", {}, {}},
        UploadCase{"TwoSetsInNameOrder",
                   {"b.log", "b.dmp", "a.info", "a.dmp", "c.dmp/"},
                   {},
                   Certificate::Trusted,
                   "",
                   "2",
                   {{dumpPart("a.dmp"), {"minidump[info_file]", "a.info"}},
                    {dumpPart("b.dmp"), {"minidump[log_file]", "b.log"}}},
                   {}},
        UploadCase{"LoneDumpDeletedAfter201",
                   {"a.dmp"},
                   [](CrashReportServerDouble& server) { server.setStatus(201); },
                   Certificate::Trusted, "", "1", {{dumpPart("a.dmp")}}, {}},
        UploadCase{"ServerError",
                   {"a.dmp", "b.dmp"},
                   [](CrashReportServerDouble& server) { server.setStatus(500); },
                   Certificate::Trusted, "", "2", {{dumpPart("a.dmp")}}, {"a.dmp", "b.dmp"}},
        UploadCase{"RefusedConnection",
                   {"a.dmp", "a.info"},
                   [](CrashReportServerDouble& server) { server.stopListening(); },
                   Certificate::Trusted, "", "1", {}, {"a.dmp", "a.info"}},
        UploadCase{"UntrustedCertificate", {"a.dmp", "a.log"}, {}, Certificate::Untrusted, "", "1", {},
                   {"a.dmp", "a.log"}},
        UploadCase{"PlainHttpUrl", {"a.dmp"}, {}, Certificate::Trusted, "http://127.0.0.1:9/minidumps", "1", {},
                   {"a.dmp"}}),
    [](const ::testing::TestParamInfo<UploadCase>& info) { return std::string(info.param.name); });

TEST_F(CrashUpload, AConnectionClosedMidBodyKeepsTheFilesAndTheProcessAlive) {
    startServer();
    server->closeMidBody(true);
    // 16 MiB is far more than socket buffers usually hold, so the client is still writing when the
    // server closes. Writing to a closed connection can raise SIGPIPE, which by default ends the
    // process.
    addFile("big.dmp", std::string(16 * 1024 * 1024, 'd'));
    addFile("big.info", "info");

    const std::string printed = send();
    EXPECT_NE(std::string::npos, printed.find("Crash report upload failed: ")) << printed;
    ASSERT_EQ(1u, server->requests().size());
    // A shorter body proves that the connection was really cut during the upload and not after it.
    EXPECT_LT(server->requests().front().body.size(), 16u * 1024 * 1024);
    EXPECT_EQ((std::set<std::string>{"big.dmp", "big.info"}), namesIn(crashFolder));
}

// Bounds scaled down from the agent's 10 s + 60 s; the misbehaving servers
// send a byte far more often than any per-operation time-out, so without the
// bounds an upload would go on for minutes: the slack is a loaded machine's.
const HttpsExchangeBounds kShortBounds{std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};
constexpr std::chrono::milliseconds kTrickleInterval{200};
// Added to the bound in the time checks, so that a slow machine does not fail them.
constexpr auto kSlack = std::chrono::seconds(5);

// The cause is the beginning of the text expected after the failure prefix, so the elapsed time
// that follows "timed out after " is not compared.
struct MisbehaviourCase {
    const char* name;
    Misbehaviour misbehaviour;
    const char* cause;
};

void PrintTo(const MisbehaviourCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class CrashUploadAgainstMisbehavingServers : public CrashUpload,
                                             public ::testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(CrashUploadAgainstMisbehavingServers, EndsWithinItsBoundNamingTheCauseAndKeepsTheSet) {
    startServer();
    server->misbehave(GetParam().misbehaviour, kTrickleInterval);
    addFile("a.dmp", "dump");
    addFile("a.info", "info");
    // The uploader takes an interrupter, but this test does not trigger it, so the end must come
    // from the bounds or from the closed connection.
    platform::SocketInterrupter stop;

    // The steady clock is used because changes to the system time do not affect it.
    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(sendPendingCrashReports(crashFolder, server->url(), stoppableCrashReportUploader(stop, kShortBounds)));
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_LT(std::chrono::steady_clock::now() - start, kShortBounds.total + kSlack);
    EXPECT_NE(std::string::npos, printed.find(std::string("Crash report upload failed: ") + GetParam().cause))
        << printed;
    EXPECT_EQ((std::set<std::string>{"a.dmp", "a.info"}), namesIn(crashFolder));
}

// The first three servers keep the connection open and must run into a time limit. CloseMidReply
// ends it itself, so the message gives the bytes received against those announced, 10 of 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrashUploadAgainstMisbehavingServers,
    ::testing::Values(MisbehaviourCase{"Silent", Misbehaviour::Silent, "timed out after "},
                      MisbehaviourCase{"SlowHandshake", Misbehaviour::SlowHandshake, "timed out after "},
                      MisbehaviourCase{"TrickleReply", Misbehaviour::TrickleReply, "timed out after "},
                      MisbehaviourCase{"CloseMidReply", Misbehaviour::CloseMidReply,
                                       "the reply ended after 10 of 1000 bytes"}),
    [](const ::testing::TestParamInfo<MisbehaviourCase>& info) { return std::string(info.param.name); });

// Sends the folder's sets through one stoppable uploader with the bounds;
// answers what was printed and how long it took.
std::pair<std::string, std::chrono::steady_clock::duration> sendWithin(const HttpsExchangeBounds& bounds,
                                                                        const std::string& crashFolder,
                                                                        const std::string& url) {
    // One interrupter and one uploader serve the whole call, which lets the time limit span all
    // the sets in the folder.
    platform::SocketInterrupter stop;
    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(sendPendingCrashReports(crashFolder, url, stoppableCrashReportUploader(stop, bounds)));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    return {printed, std::chrono::steady_clock::now() - start};
}

// Three sets wait, but one connection is expected. With a fresh limit for each set, the delay at
// startup would grow with the number of dumps left behind.
TEST_F(CrashUpload, ASilentServerHoldsTheStartupOnceWhateverTheNumberOfSets) {
    startServer();
    server->misbehave(Misbehaviour::Silent);
    for (const char* name : {"a.dmp", "b.dmp", "c.dmp"})
        addFile(name, "dump");

    const auto [printed, took] = sendWithin(kShortBounds, crashFolder, server->url());
    EXPECT_LT(took, kShortBounds.total + kSlack);
    // The server may count the connection a little after the client gave up.
    EXPECT_TRUE(waitUntil([&] { return server->misbehavingConnections() > 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(1, server->misbehavingConnections());
    EXPECT_NE(std::string::npos, printed.find("Crash report upload failed: timed out after ")) << printed;
    // The two sets that were not tried are kept along with the one that timed out.
    EXPECT_EQ((std::set<std::string>{"a.dmp", "b.dmp", "c.dmp"}), namesIn(crashFolder));
}

TEST_F(CrashUpload, SetsAnsweredSlowlyShareOneDeadlineAndThoseNotSentWaitForTheNextStart) {
    startServer();
    // Each answer alone comes well within the bounds; all three together would not.
    const HttpsExchangeBounds bounds{std::chrono::seconds(2), std::chrono::seconds(3)};
    // Three answers one after another take at least 6 s. The limits allow the first but not all of
    // them, so the sending must stop part way.
    server->answerAfter(std::chrono::seconds(2));
    const std::vector<std::string> sets = {"a", "b", "c"};
    for (const std::string& set : sets) {
        addFile(set + ".dmp", "dump");
        addFile(set + ".info", "info");
    }

    const auto [printed, took] = sendWithin(bounds, crashFolder, server->url());
    EXPECT_LT(took, bounds.total + kSlack);
    EXPECT_NE(std::string::npos, printed.find("Crash report upload failed: timed out after ")) << printed;

    // The sets go in order: those sent are deleted, the others kept whole.
    const std::set<std::string> left = namesIn(crashFolder);
    // Counts the sets from the front whose dump is gone. If c.dmp and c.info are left, sent
    // becomes 2; if b were deleted while a remained, it would stay 0 and fail the next check.
    std::size_t sent = 0;
    while (sent < sets.size() && !left.count(sets[sent] + ".dmp"))
        ++sent;
    EXPECT_GE(sent, 1u) << printed;
    // One or two sent sets are both accepted, since the load of the machine decides whether the
    // second answer is still in time.
    EXPECT_LT(sent, sets.size()) << printed;
    // Both files of an unsent set are expected, so a set that lost just one of them fails the
    // comparison.
    std::set<std::string> kept;
    for (std::size_t i = sent; i < sets.size(); ++i)
        kept.insert({sets[i] + ".dmp", sets[i] + ".info"});
    EXPECT_EQ(kept, left) << printed;
}

TEST_F(CrashUpload, AStopRequestEndsTheSendingAtOnceAndKeepsEverySet) {
    startServer();
    server->misbehave(Misbehaviour::Silent);
    addFile("a.dmp", "dump");
    addFile("b.dmp", "dump");
    // Declared before the future, whose destructor waits for its thread, so the interrupter
    // outlives the uploader's use of it.
    platform::SocketInterrupter stop;

    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStdout();
    // The launch policy is needed: without it the call could be deferred until get, and there
    // would be nothing running to interrupt.
    auto sending = std::async(std::launch::async, [&] {
        return sendPendingCrashReports(crashFolder, server->url(), stoppableCrashReportUploader(stop));
    });
    // Gives the upload time to connect and wait on the silent server, so the interrupt meets a
    // blocked exchange.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop.interrupt();
    // Unstopped, the silent server would hold the sending for 70 s.
    constexpr auto kStopBound = std::chrono::seconds(10);
    // Checked before get, which would otherwise block for as long as the sending lasts.
    ASSERT_EQ(std::future_status::ready, sending.wait_for(kStopBound));
    EXPECT_TRUE(sending.get());
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_LT(std::chrono::steady_clock::now() - start, kStopBound);
    EXPECT_NE(std::string::npos, printed.find("Crash report upload failed: cancelled")) << printed;
    // The interrupt ends the whole run: b.dmp is not sent after a.dmp was cancelled, and neither
    // is deleted.
    EXPECT_EQ((std::set<std::string>{"a.dmp", "b.dmp"}), namesIn(crashFolder));
}

TEST_F(CrashUpload, AnAddressWithoutAPathAsksForTheRoot) {
    startServer();
    addFile("a.dmp", "dump");
    // The address ends after the port. An HTTP request line needs a path, so the client has to
    // supply the slash itself.
    send("https://127.0.0.1:" + std::to_string(server->port()));
    ASSERT_EQ(1u, server->requests().size());
    EXPECT_EQ("/", server->requests().front().path);
}

TEST_F(CrashUpload, AnUnreadableFolderCountsAsEmpty) {
    ::testing::internal::CaptureStdout();
    // The folder is never created. Collecting prints the count line itself, so no server or
    // uploader is needed, and a missing folder gives zero instead of an exception.
    EXPECT_TRUE(collectCrashReports(env.root() + "/missing").empty());
    EXPECT_EQ("0 .dmp files in directory.\n", ::testing::internal::GetCapturedStdout());
}

} // namespace
} // namespace zarv::test
