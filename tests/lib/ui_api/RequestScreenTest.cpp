// What the server refuses before any route: foreign pages' requests,
// tokenless bodies that aren't JSON, unframed, oversized and smuggled
// bodies; and the reason phrase of every reply.
#include "UiApiTestSupport.h"

#include <fstream>
#include <future>

namespace zarv::test {
namespace {

// A status line counts at the start of the text or right after a line break, so the same words in
// the middle of a line are not taken for a reply.
std::size_t countReplies(const std::string& text) {
    std::size_t count = 0;
    // The search resumes one character on, so the loop advances past every match. Position 0 is
    // tested first because at - 2 would wrap around there.
    for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1))
        count += at == 0 || text.compare(at - 2, 2, "\r\n") == 0;
    return count;
}

// Without a line break, find gives npos and substr returns the whole text, so a failed comparison
// shows what did arrive.
std::string statusLine(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

class RequestScreen : public UiApiTest {
protected:
    std::string requestText(const std::string& method, const std::string& path, const HeaderList& headers,
                            const std::optional<std::string>& body, bool close = false) const {
        // The member hides the free function of the same name, so the call needs its namespace.
        return test::requestText(client.port(), method, path, headers, body, close);
    }

    // Counts what reached the storage double since its record was last cleared; a loop over rows
    // must clear it first or earlier rows would add to the count.
    std::size_t serviceRequestsTo(const std::string& method, const std::string& path) const {
        std::size_t count = 0;
        for (const RecordedRequest& recorded : service.requests())
            count += recorded.method == method && recorded.path == path;
        return count;
    }

    // A route that counts the requests it serves.
    void startCounting() {
        // The counter rises before the reply is sent, so a client that has its reply already sees
        // the request counted.
        start({testRoute("count", [this](HTTPServerRequest&, HTTPServerResponse& response) {
            ++dispatched;
            BaseRequestHandler::sendOk(response);
        })});
    }

    // Written by the route handler and read by the test body, which need not share a thread.
    std::atomic<int> dispatched{0};
};

TEST_F(RequestScreen, BrowserRequestsComeFromThePackagePageOnly) {
    start();
    const std::string token = login();
    const std::string form = "application/x-www-form-urlencoded";
    struct Row {
        std::string label, method, path;
        HeaderList headers;
        std::string body;
        int status;
        bool joins; // the join reaches the storage double
    };
    const DoublePool pool = service.addPool("Left", "community", false);
    // The server is asked and the double is checked under this same path, so a forwarded join is
    // found by comparing the text.
    const std::string join = "/vrapi/vaultrings/" + pool.id.toString() + "/join";
    const std::string joinBody = R"({"password": "p"})";
    // The Origin is judged before the media type: the first row has both wrong and gets 403, not
    // 500. A request with no Origin passes the first check and is then held to JSON, unless it
    // carries a token, as the last row does. The checks below read headers[0], so a 403 row must
    // list its Origin first and a 500 row its Content-Type.
    const std::vector<Row> rows{
        {"join, foreign page, text", "POST", join, {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}},
         joinBody, 403, false},
        {"join, no Origin, text", "POST", join, {{"Content-Type", "text/plain"}}, joinBody, 500, false},
        {"join, form", "POST", join, {{"Content-Type", form}}, "password=p", 500, false},
        {"join, package page, JSON", "POST", join, {{"Origin", "qrc://"}, jsonContent()}, joinBody, 200, true},
        {"creation, Origin null", "POST", "/vrapi/vaultrings", {{"Origin", "null"}, jsonContent()}, poolCreationBody(), 403,
         false},
        {"creation, Origin file://", "POST", "/vrapi/vaultrings", {{"Origin", "file://"}, jsonContent()},
         poolCreationBody(), 403, false},
        {"status, foreign page", "GET", "/vrapi/status", {{"Origin", "http://evil.example"}}, "", 403, false},
        {"shutdown, foreign page", "GET", "/shutdown", {{"Origin", "http://evil.example"}, authHeader(token)}, "", 403,
         false},
        {"login, form", "POST", "/vrapi/vaultrings/" + pool.id.toString() + "/login", {{"Content-Type", form}},
         "name=a&password=b", 500, false},
        {"logout with a token, form", "POST", "/vrapi/vaultrings/logout", {authHeader(token), {"Content-Type", form}},
         "name=a", 200, false},
    };
    for (const Row& row : rows) {
        // Makes the counts below belong to this row alone.
        service.clearRequests();
        trace.attach();
        const UiApiReply reply = client.request(row.method, row.path, row.headers, row.body);
        EXPECT_EQ(reply.status, row.status) << row.label << "\n" << reply.body;
        // The status alone would not show a join that was forwarded and then answered with an
        // error, so the double is asked too.
        EXPECT_EQ(serviceRequestsTo("POST", join), row.joins ? 1u : 0u) << row.label;
        // Both creation rows are refused, so this must be zero for the whole table.
        EXPECT_EQ(serviceRequestsTo("POST", "/vrapi/vaultrings"), 0u) << row.label;
        EXPECT_FALSE(reply.hasHeader("X-VR-Auth")) << row.label;
        if (row.status == 403) {
            EXPECT_EQ(reply.body, "") << row.label;
            EXPECT_EQ(reply.header("Connection"), "Close") << row.label;
            EXPECT_TRUE(trace.hasLine("request refused - Origin: " + row.headers[0].second)) << row.label;
        }
        if (row.status == 500) {
            const Json::Value error = parse(reply.body);
            // This is the status field inside the JSON body, separate from the HTTP status 500.
            EXPECT_EQ(error["status"].asInt(), 2) << row.label;
            EXPECT_EQ(error["extended_description"].asString(),
                      "received media type '" + row.headers[0].second + "' expected media type 'application/json'")
                << row.label;
        }
    }
    // The shutdown row carries a valid token, so its foreign Origin is the one thing that stops it
    // from ending the server.
    EXPECT_EQ(terminations, 0);
}

TEST_F(RequestScreen, ABodyIsNeverReadAsTheNextRequest) {
    start();
    const std::string token = login();
    // A complete, valid pool creation that serves as the body of another request. Left unread on a
    // kept connection, it would be parsed as the next request and reach the double.
    const std::string smuggled = requestText("POST", "/vrapi/vaultrings", {jsonContent()}, poolCreationBody());
    struct Row {
        std::string label, method, path;
        HeaderList headers;
    };
    // The rows end in different places: no token, no route, no such method on the route, and a
    // logout that succeeds. Each can be answered without looking at the body, which is when
    // leftover bytes matter.
    const std::vector<Row> rows{
        {"logout without a token", "POST", "/vrapi/vaultrings/logout", {jsonContent()}},
        {"logout without a token, text", "POST", "/vrapi/vaultrings/logout", {{"Content-Type", "text/plain"}}},
        {"session route without a token", "POST", "/vrapi/backupplans", {jsonContent()}},
        {"no route", "POST", "/vrapi/nothing", {jsonContent()}},
        {"no member", "PUT", "/vrapi/status", {jsonContent()}},
        {"logout with a token", "POST", "/vrapi/vaultrings/logout", {authHeader(token), jsonContent()}},
    };
    for (const Row& row : rows) {
        service.clearRequests();
        RawConnection connection(client.port());
        // Both requests go out in one send, so the second is already waiting when the first is
        // answered. The last one asks for the connection to close, which ends the receive below
        // even if the server kept the connection after the first.
        connection.send(requestText(row.method, row.path, row.headers, smuggled) +
                        requestText("GET", "/vrapi/nothing", {}, std::nullopt, true));
        const std::string replies = connection.receive();
        // The outer request's reply, then the third's unless the first closed.
        EXPECT_GE(countReplies(replies), 1u) << row.label;
        // Three replies would mean that the body had been answered as a request of its own.
        EXPECT_LE(countReplies(replies), 2u) << row.label << "\n" << replies;
        EXPECT_EQ(serviceRequestsTo("POST", "/vrapi/vaultrings"), 0u) << row.label;
        // Holds on both paths: the server closed after the first reply, or did so because the last
        // request asked for it.
        EXPECT_TRUE(connection.closed()) << row.label;
    }
}

TEST_F(RequestScreen, BodiesAreFramedAndBounded) {
    start();
    const DoublePool pool = service.addPool("Home", "community");
    const std::string login = "/vrapi/vaultrings/" + pool.id.toString() + "/login";
    {
        // Refused from the headers alone: no "100 Continue", no body byte read.
        RawConnection connection(client.port());
        // The declared 20,000,000 bytes are never sent, so a server that waited for them would not
        // answer.
        connection.send(requestText("POST", login, {jsonContent(), {"Content-Length", "20000000"}, {"Expect", "100-continue"}},
                                    std::nullopt));
        const std::string reply = connection.receive();
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 413 Request Entity Too Large");
        EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
        EXPECT_TRUE(connection.closed());
    }
    {
        RawConnection connection(client.port());
        // The chunk is well formed, five bytes and then the closing zero chunk, so the refusal is
        // due to the missing length and not to broken chunks.
        connection.send(requestText("POST", login, {jsonContent(), {"Transfer-Encoding", "chunked"}}, std::nullopt) +
                        "5\r\n{\"a\":\r\n0\r\n\r\n");
        EXPECT_EQ(statusLine(connection.receive()), "HTTP/1.1 411 Length Required");
        EXPECT_TRUE(connection.closed());
    }
    {
        RawConnection connection(client.port());
        // One byte over the limit of 1,048,576, and this time the body is really sent.
        connection.send(requestText("POST", login, {jsonContent()}, std::string(1048577, ' ')));
        EXPECT_EQ(statusLine(connection.receive()), "HTTP/1.1 413 Request Entity Too Large");
    }
    // Exactly 1 MiB is read.
    std::string largest = R"({"name": ")";
    // The opening text takes 10 bytes and the closing quote and brace 2, so 1,048,564 letters fill
    // the body to 1,048,576 bytes exactly.
    largest += std::string(1048576 - largest.size() - 2, 'a') + "\"}";
    ASSERT_EQ(largest.size(), 1048576u);
    const UiApiReply atLimit = client.request("POST", login, {jsonContent()}, largest);
    // The error is about the content, which shows that the body was read and parsed and not
    // refused for its size.
    EXPECT_EQ(atLimit.status, 400);
    EXPECT_EQ(parse(atLimit.body)["extended_description"].asString(), "missing password");
    {
        // No "Content-Length": an empty body at once, not a wait for the close.
        RawConnection connection(client.port());
        const auto began = std::chrono::steady_clock::now();
        connection.send(requestText("POST", login, {jsonContent()}, std::nullopt));
        // This request does not ask for the connection to close, so one reply is awaited with a
        // time limit instead of reading to the end.
        const std::string reply = connection.receiveReply(std::chrono::milliseconds(1000));
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << reply;
        // The bound equals the wait given to receiveReply, so a reply that comes only as the wait
        // runs out fails too.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    }
}

TEST_F(RequestScreen, AmbiguousFramingIsRefusedBeforeAnyRoute) {
    startCounting();
    // Header lines are written by hand here, so that duplicates, stray blanks and folds reach the
    // server exactly as typed.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(client.port()) + "\r\n";
    // The body is a whole request of its own: read as one, it would be counted.
    const std::string inner = requestText("GET", "/vrapi/test/count", {}, std::nullopt);
    const std::string length = std::to_string(inner.size());
    struct Row {
        std::string label, headers, logged;
    };
    // A length must appear once and consist of plain digits; even two equal lengths are refused.
    // Repeated headers are logged joined by a comma, as in "Content-Length: 1, 0". The folded line
    // is the subtle one: a reader that ignores the fold sees length 0 and takes the body for the
    // next request, while one that joins the lines sees something else.
    const std::vector<Row> rows{
        {"two equal lengths", "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n",
         "Content-Length: " + length + ", " + length},
        {"two lengths", "Content-Length: " + length + "\r\nContent-Length: 0\r\n", "Content-Length: " + length + ", 0"},
        {"negative", "Content-Length: -" + length + "\r\n", "Content-Length: -" + length},
        {"plus sign", "Content-Length: +" + length + "\r\n", "Content-Length: +" + length},
        {"hexadecimal", "Content-Length: 0x10\r\n", "0x10"},
        {"thousands separator", "Content-Length: 1,000\r\n", "Content-Length: 1,000"},
        {"with Transfer-Encoding", "Content-Length: " + length + "\r\nTransfer-Encoding: identity\r\n",
         "Content-Length: " + length + " with Transfer-Encoding: identity"},
        {"two Host headers", "Host: localhost\r\nContent-Length: " + length + "\r\n",
         "Host: 127.0.0.1:" + std::to_string(client.port()) + ", localhost"},
        // Not seen as "Content-Length" by a reader that compares names exactly.
        {"a space before the colon", "Content-Length : " + length + "\r\n", "field: Content-Length "},
        {"a tab before the colon", "Content-Length\t: " + length + "\r\n", "field: Content-Length\t"},
        {"a folded line", "Content-Length: 0\r\n " + length + "\r\n", "field:  " + length},
    };
    for (const Row& row : rows) {
        trace.attach();
        RawConnection connection(client.port());
        // The inner request follows the headers directly, so a server that took the length as 0
        // would find a complete GET next in the stream.
        connection.send("POST /vrapi/test/count HTTP/1.1\r\n" + host + row.headers + "\r\n" + inner);
        const std::string reply = connection.receive();
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Bad Request") << row.label;
        EXPECT_EQ(countReplies(reply), 1u) << row.label << "\n" << reply;
        // An explicit zero length tells the client that no body follows, and the next check
        // confirms that the reply ends with its headers.
        EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos) << row.label;
        EXPECT_TRUE(reply.size() >= 4 && reply.compare(reply.size() - 4, 4, "\r\n\r\n") == 0) << row.label;
        EXPECT_TRUE(connection.closed()) << row.label;
        // The two parts are looked for separately, since the log may put other text between them.
        EXPECT_TRUE(trace.contains("request refused - ") && trace.contains(row.logged)) << row.label;
    }
    // Checked after all the rows: neither an outer POST nor an inner GET got as far as the
    // handler.
    EXPECT_EQ(dispatched, 0);
    // The same request framed once is served, its body left as a body.
    RawConnection framed(client.port());
    framed.send("POST /vrapi/test/count HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
                length + "\r\n\r\n" + inner);
    EXPECT_EQ(statusLine(framed.receiveReply()), "HTTP/1.1 200 OK");
    // One and not two: the outer POST was counted and the GET in its body was not.
    EXPECT_EQ(dispatched, 1);
}

TEST_F(RequestScreen, ARequestLineOtherThanMethodTargetAndVersionIsRefused) {
    startCounting();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(client.port()) + "\r\n";
    // The accepted form is exact: method, target and version with one space between them, nothing
    // before or after, no control character in the target, and the version in capitals. Most lines
    // differ from a valid request in a single respect, so a lenient parser would serve them.
    const char* lines[] = {
        "GET /vrapi/test/count",            // no version: the next line is not one
        "GET /vrapi/test/count X",          "GET /vrapi/test/count HTTP/9.9",
        "GET /vrapi/test/count HTTP/2",     "GET /vrapi/test/count http/1.1",
        "GET  /vrapi/test/count HTTP/1.1",  "GET /vrapi/test/count  HTTP/1.1",
        "GET /vrapi/test/count HTTP/1.1 ",  " GET /vrapi/test/count HTTP/1.1",
        "GET /vrapi/test/count HTTP/1.1 X", "GET\t/vrapi/test/count HTTP/1.1",
        "GET /vrapi/test/\x01count HTTP/1.1",
    };
    for (const char* line : lines) {
        trace.attach();
        RawConnection connection(client.port());
        connection.send(std::string(line) + "\r\n" + host + "\r\n");
        const std::string reply = connection.receive();
        EXPECT_EQ(statusLine(reply), "HTTP/1.1 400 Bad Request") << line;
        EXPECT_EQ(countReplies(reply), 1u) << line << "\n" << reply;
        EXPECT_TRUE(connection.closed()) << line;
        EXPECT_TRUE(trace.contains("request refused - request line: ")) << line;
    }
    // The lines aim at the counting route, so any that had been tolerated would show here.
    EXPECT_EQ(dispatched, 0);
    // Every reply's status line names HTTP/1.1, or HTTP/1.0 to a 1.0 request.
    for (const std::string version : {"HTTP/1.1", "HTTP/1.0"}) {
        RawConnection connection(client.port());
        connection.send("GET /vrapi/test/count " + version + "\r\n" + host + "\r\n");
        // The expected version is the one the request named, so a 1.0 client is not answered as
        // 1.1.
        EXPECT_EQ(statusLine(connection.receiveReply()), version + " 200 OK");
    }
    // A reply to HEAD may carry a body: the connection closes after it.
    RawConnection head(client.port());
    head.send("HEAD /vrapi/test/count HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(statusLine(head.receive()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(head.closed());
    // Two GET requests, one for each version, and the HEAD, which runs the same handler.
    EXPECT_EQ(dispatched, 3);
}

// VmHWM is the highest resident size the process has reached, in KiB. It never falls, so the
// difference of two readings is growth beyond the earlier peak. Without that line, or without the
// file, the result is 0.
std::size_t peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // After the six characters of the label, stoul skips the blanks and stops at the unit.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoul(line.substr(6));
    return 0;
}

// Server and clients live in this one process, so the peak measured here covers both sides.
TEST_F(RequestScreen, HugeBodiesCostTheServerNoMemory) {
    start();
    const DoublePool pool = service.addPool("Home", "community");
    const std::string login = "/vrapi/vaultrings/" + pool.id.toString() + "/login";
    // The loop adds 20 bytes at a time and ends at 20,000,001, and the tail makes it 20,000,003.
    // Parsed, that would be over ten million numbers, each needing far more memory than its two
    // bytes of text.
    std::string array = "[";
    while (array.size() < 20000000)
        array += "1,1,1,1,1,1,1,1,1,1,";
    array += "1]";
    // Made before the measure: the four clients send this one text.
    const std::string text = requestText("POST", login, {jsonContent()}, array);
    // Clearing alone keeps the capacity; shrink_to_fit asks for the memory back.
    array.clear();
    array.shrink_to_fit();
    const std::size_t before = peakResidentKiB();
    // The async policy gives each client its own thread, so the bodies arrive together. The
    // threads share the text by reference and only read it, and the loop below waits for them
    // before it goes out of scope.
    std::vector<std::future<std::string>> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(std::async(std::launch::async, [&] {
            RawConnection connection(client.port());
            connection.send(text);
            return statusLine(connection.receive());
        }));
    for (auto& done : clients)
        EXPECT_EQ(done.get(), "HTTP/1.1 413 Request Entity Too Large");
    // 16 MiB is less than one of the four bodies, so holding even a single one in new memory would
    // exceed it.
    EXPECT_LT(peakResidentKiB() - before, 16u * 1024u);
}

TEST_F(RequestScreen, EveryReplyCarriesItsStandardReasonPhrase) {
    // The header picks the reply, and any unlisted value falls through to 500. Poco's get throws
    // when the header is absent, so rows for this route must set it.
    start({testRoute("status", [](HTTPServerRequest& request, HTTPServerResponse& response) {
        const std::string wanted = request.get("X-Want");
        if (wanted == "304")
            BaseRequestHandler::sendNotModified(response);
        else if (wanted == "400")
            BaseRequestHandler::sendBadRequest(RequestError{0, 0, "bad"}, request, response);
        else if (wanted == "409")
            BaseRequestHandler::sendConflict(response);
        else
            BaseRequestHandler::sendInternalServerError(RequestError{2, 0, "failed"}, request, response);
    })});
    const std::string host = "127.0.0.1:" + std::to_string(client.port());
    struct Row {
        std::string expected;
        std::string method, path;
        HeaderList headers;
    };
    // The 304, 400, 409 and 500 rows go through the handler's senders; the others are answered by
    // the server itself. The 413 needs no body, since the declared length is already one byte too
    // large.
    const std::vector<Row> rows{
        {"304 Not Modified", "GET", "/vrapi/test/status", {{"X-Want", "304"}}},
        {"400 Bad Request", "GET", "/vrapi/test/status", {{"X-Want", "400"}}},
        {"401 Unauthorized", "GET", "/shutdown", {}},
        {"403 Forbidden", "GET", "/vrapi/status", {{"Origin", "http://evil.example"}}},
        {"404 Not Found", "GET", "/vrapi/nothing", {}},
        {"409 Conflict", "GET", "/vrapi/test/status", {{"X-Want", "409"}}},
        {"411 Length Required", "POST", "/vrapi/status", {{"Transfer-Encoding", "chunked"}}},
        {"413 Request Entity Too Large", "POST", "/vrapi/status", {{"Content-Length", "1048577"}}},
        {"421 Misdirected Request", "GET", "/vrapi/status", {{"Host", "attacker.example"}}},
        {"500 Internal Server Error", "GET", "/vrapi/test/status", {{"X-Want", "500"}}},
    };
    for (const Row& row : rows) {
        std::string text = row.method + " " + row.path + " HTTP/1.1\r\n";
        // The 421 row brings its own Host. Adding a second would turn it into the 400 for repeated
        // Host headers. The empty test comes first because headers[0] needs an element.
        if (row.headers.empty() || row.headers[0].first != "Host")
            text += "Host: " + host + "\r\n";
        for (const auto& [name, value] : row.headers)
            text += name + ": " + value + "\r\n";
        text += "Connection: close\r\n\r\n";
        EXPECT_EQ(statusLine(client.sendRaw(text)), "HTTP/1.1 " + row.expected);
    }
}

} // namespace
} // namespace zarv::test
