#pragma once

// The chunk requests of the stand-in's tests: chunk ids, and one request on
// an HTTP session with its reply read whole.

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <cstdio>
#include <istream>
#include <iterator>
#include <string>

namespace zarv::test {

inline const std::string kOwner = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

struct Reply {
    int status = 0;
    std::string body;
};

// One chunk request on the session, as `owner`; its reply read whole.
inline Reply send(Poco::Net::HTTPClientSession& session, const std::string& method, const std::string& pool,
                  const std::string& chunk, const std::string& owner, const std::string& body = "") {
    Poco::Net::HTTPRequest request(method, "/vrapi/storage/" + pool + "/" + chunk, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("X-Type", "1");
    request.set("X-Owner", owner);
    request.set("X-Signature", chunk + "." + owner);
    if (method == "PUT")
        request.setContentLength64(static_cast<Poco::Int64>(body.size()));
    session.sendRequest(request).write(body.data(), static_cast<std::streamsize>(body.size()));
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Reply reply;
    reply.status = response.getStatus();
    reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return reply;
}

// Distinct 40-digit hex chunk ids.
inline std::string chunkId(int n) {
    char id[41];
    std::snprintf(id, sizeof id, "%040x", n * 2654435761u + 1);
    return id;
}

} // namespace zarv::test
