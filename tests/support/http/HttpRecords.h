#pragma once

// The request log entry and the scripted reply that every HTTP double of the
// tests shares, with the two steps the doubles take with them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Poco::Net

namespace zarv::test {

// One request as a double received it.
struct RecordedRequest {
    std::string method;
    std::string path;          // the request URI as sent
    std::string version;       // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order
    std::string body;          // a double may keep only the first part of it
    std::uint64_t bodySize = 0;

    bool hasHeader(const std::string& name) const;
    // The first header of that name (case-insensitive), empty when absent.
    std::string header(const std::string& name) const;
    // The names of the headers in arrival order.
    std::vector<std::string> headerNames() const;
};

// What a double answers in place of, or as, its own reply.
struct ScriptedReply {
    enum class Action { Reply, CloseBeforeReply };
    Action action = Action::Reply;
    int status = 200;
    std::string reason;      // empty: the status's standard reason phrase
    std::string contentType; // empty: no Content-Type header
    std::string body;
    bool chunked = false;    // chunked transfer encoding instead of Content-Length
    std::vector<std::pair<std::string, std::string>> headers; // further reply headers, in this order

    // Reads the request and closes the connection without a reply.
    static ScriptedReply closeBeforeReply();
    // An error status with the storage service's JSON error document.
    static ScriptedReply jsonError(int status, const std::string& description,
                                   const std::optional<std::string>& extendedDescription = std::nullopt);
    static ScriptedReply withBody(int status, const std::string& contentType, const std::string& body);
    static ScriptedReply chunkedBody(int status, const std::string& contentType, const std::string& body);
};

// Method, URI, version and headers of the request; the body is the caller's to read.
RecordedRequest recordedHead(const Poco::Net::HTTPServerRequest& request);

// Sends the reply (its Action is the caller's affair).
void sendReply(Poco::Net::HTTPServerResponse& response, const ScriptedReply& reply);

} // namespace zarv::test
