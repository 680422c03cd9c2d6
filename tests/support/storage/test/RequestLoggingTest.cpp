// A double that logs no requests (the double program, long benchmark runs)
// keeps nothing per maintenance request either: its memory would otherwise
// grow with every maintenance pass the agent makes.
#include "StorageServiceDouble.h"
#include "XdgEnvironment.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>

#include <istream>
#include <string>

namespace zarv::test {
namespace {

const std::string kChunk = "0123456789abcdef0123456789abcdef01234567";

// Sends one PUT without a body over its own connection and returns the status. The X-Type and
// X-OriginID values are the same for both maintenance requests, so the path and the one extra
// header are what tell them apart.
int put(std::uint16_t port, const std::string& path, const std::string& header, const std::string& value) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_PUT, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("X-Type", "0");
    request.set("X-OriginID", "origin-1");
    request.set(header, value);
    request.setContentLength(0);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    // Reads the reply's body through to its end, or up to 1 MiB of it, and throws it away.
    session.receiveResponse(response).ignore(1 << 20);
    return response.getStatus();
}

TEST(RequestLoggingTest, MaintenanceRequestsAreKeptOnlyWhileRequestsAreLogged) {
    XdgEnvironment environment;
    for (const bool logging : {true, false}) {
        SCOPED_TRACE(logging);
        // A new double for each mode, so the counts below start from nothing and what the logging
        // turn kept can't show up in the other.
        StorageServiceDouble service(StorageServiceDouble::Transport::Http, false);
        service.setRequestLogging(logging);
        const DoublePool pool = service.addPool("Home", "secret");
        const std::string poolText = pool.id.toString();
        // Both PUTs must be answered with 200 in either mode: turning logging off may change what
        // is kept, not what the client sees.
        EXPECT_EQ(200, put(service.port(), "/vrapi/replicate/" + poolText + "/" + kChunk, "X-ReplicationCount", "2"));
        EXPECT_EQ(200, put(service.port(), "/vrapi/storage/destinations/" + poolText + "/" + kChunk,
                           "X-StorageDestinations", "n1,n2"));
        EXPECT_EQ(logging ? 1u : 0u, service.replications().size());
        // The 0 and "origin-1" are the values put() sends as X-Type and X-OriginID.
        EXPECT_EQ(logging, service.storageDestinations(pool.id, kChunk, 0, "origin-1").has_value());
        // One entry per PUT above, so two with logging on.
        EXPECT_EQ(logging ? 2u : 0u, service.requests().size());
    }
}

} // namespace
} // namespace zarv::test
