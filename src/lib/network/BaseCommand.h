#pragma once

#include "network/SessionPool.h"
#include "utils/Identifiers.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace zarv::platform {
class SocketInterrupter;
}

namespace zarv::network::backup::commands {

// Request and reply bodies are copied in steps of this many bytes.
constexpr std::size_t kBodyCopyStep = 8192;

// Writes a request body into the request stream; true when the whole body was written.
using BodyWriter = std::function<bool(std::ostream& body)>;

// One request to the local storage service, built on the caller's stack and
// sent once with sendRequest (true on success, the reason of a failure in
// lastError). Subclasses give the method, path, headers, body and reply reading.
class BaseCommand {
public:
    BaseCommand();
    BaseCommand(const BaseCommand&) = delete;
    BaseCommand& operator=(const BaseCommand&) = delete;
    virtual ~BaseCommand();

    // Sends the request, retrying once when a connection fails before any
    // reply byte, and reads the reply.
    virtual bool sendRequest();
    // The absolute request path (no scheme, host or query).
    virtual std::string getURL() const = 0;
    virtual std::string getMethod() const = 0;
    // Empty: no Content-Type header.
    virtual std::string getContentType() const = 0;
    // Reads a reply whose status is 200.
    virtual bool handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) = 0;
    virtual bool setRequestHeaders(Poco::Net::HTTPRequest& request);
    // Empty: the request has no body.
    virtual BodyWriter getBodyWriter();
    // Reads a reply whose status is not 200: the reason phrase, or the reply's
    // "description" (and " - " "extended_description") when it is a JSON error
    // document. Returns false.
    virtual bool handleError(Poco::Net::HTTPResponse& response, std::istream& body);

    // Reads the whole body and parses it as JSON. False (lastError set) when the
    // media type is not application/json or reading fails; a body that is not
    // valid JSON throws std::runtime_error with the reader's errors.
    bool getResponseJson(const Poco::Net::HTTPResponse& response, std::istream& body, Json::Value& value);
    // One session from the network subsystem's pool; invalid (lastError set)
    // when none can be had. Every request takes one here, so here the calling
    // thread is checked for an open catalog write transaction
    // (utils/CatalogWriteGuard.h).
    PooledClientSession getSession();

    // Lets another thread cut the exchange short with interrupt(): the
    // connection is shut down, the command fails at once and its session is
    // closed, never pooled. Set before sendRequest; null for none.
    void setInterrupter(platform::SocketInterrupter* interrupter) { interrupter_ = interrupter; }

    std::string lastError;
    // The status of the last reply other than 200; 0 when none came.
    int lastStatus = 0;

protected:
    // Why the command's arguments cannot go into a request; empty when they can.
    // Checked before anything is sent.
    virtual std::string checkArguments() const;
    // "invalid chunk id: <text>" unless the id is a valid DHT id.
    static std::string checkChunkId(const DHTID& id);

    // Reads a reply that is a JSON object with one integer member into value
    // (0 when the member is absent). False, with failureLine logged, when
    // getResponseJson fails; a reply that is not an object, or a member that
    // is no 32-bit integer, throws JsonConversionException.
    bool getResponseInteger(const Poco::Net::HTTPResponse& response, std::istream& body, const char* member,
                            const char* failureLine, std::int32_t& value);

    // The empty-body check of PUT, DELETE and replication replies; logs
    // failureLine, when given, after an unexpected body.
    bool expectEmptyBody(std::istream& body, const char* failureLine = nullptr);
    // For commands that expect no 200 reply at all.
    bool rejectResponse(Poco::Net::HTTPResponse& response, std::istream& body);

    // Reads the body to its end in steps of 8192 bytes, keeping it in text
    // when given; returns the number of bytes read.
    static std::size_t readBody(std::istream& body, std::string* text = nullptr);

    // The connection of the reply being handled, for reading its body in
    // large steps; nullptr where there is none.
    ConnectionProbe* replyConnection() const { return replyConnection_; }

private:
    enum class AttemptResult { Succeeded, Failed, ConnectionLost };
    AttemptResult runAttempt(const PooledClientSession& pooled, Poco::Net::HTTPRequest& request,
                             const BodyWriter& writer);
    AttemptResult finish(bool result);
    static void keepConnectionUsable(const PooledClientSession& pooled, std::istream& body);
    void recordException(const char* where, const std::exception& e);
    bool interrupted() const;

    platform::SocketInterrupter* interrupter_ = nullptr;
    ConnectionProbe* replyConnection_ = nullptr; // while handleResponse runs
};

class BaseGetCommand : public BaseCommand {
public:
    std::string getMethod() const override;
    std::string getContentType() const override;
};

class BasePutCommand : public BaseCommand {
public:
    std::string getMethod() const override;
    bool handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) override;
};

class BasePostCommand : public BaseCommand {
public:
    std::string getMethod() const override;
};

class BaseDeleteCommand : public BaseCommand {
public:
    std::string getMethod() const override;
    std::string getContentType() const override;
    bool handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) override;
};

class BaseReplicateCommand : public BaseCommand {
public:
    std::string getMethod() const override;
    std::string getContentType() const override;
    bool handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) override;
};

// The class name of an exception as the run-time type information gives it,
// demangled ("Poco::Net::ConnectionRefusedException").
std::string exceptionClassName(const std::exception& e);

} // namespace zarv::network::backup::commands
