#pragma once

#include "network/BaseCommand.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace zarv::network::backup::commands {

// Relays one request of the UI API server to the storage service and the
// service's reply back, in one attempt without retry. The relayed request has
// the UI request's method, URI, version, headers (in their order) and body,
// except the UI session header "X-VR-Auth" and the hop-by-hop headers
// (Connection and those it names, Keep-Alive, Proxy-Connection,
// Proxy-Authorization, TE, Trailer, Upgrade), which stay on the UI's side. The
// body keeps its framing: its Content-Length, or chunked transfer encoding.
// Any reply, error statuses included, reaches the UI unchanged (status,
// reason, headers, body) and counts as success once it was read to its end
// and the UI took all of it. When the UI connection fails first, the service
// connection is closed, never pooled, and the relay answers false.
//
// A failure after the UI response's header went out can only cut its body
// short: before answering the UI with an error after false, test
// response.sent(); once it is true nothing more can be sent.
class PassThru : public BaseCommand {
public:
    // Neither is owned; both must stay valid until sendRequest returns.
    PassThru(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    bool sendRequest() override;

    // Not used by the relay's own send loop.
    std::string getURL() const override;
    std::string getMethod() const override;
    std::string getContentType() const override;
    bool handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) override;

private:
    // False (lastError set) when the UI connection failed before it took the
    // whole reply; throws for a failure on the service's side.
    bool relay(Poco::Net::HTTPClientSession& session);

    Poco::Net::HTTPServerRequest& request_;
    Poco::Net::HTTPServerResponse& response_;
};

} // namespace zarv::network::backup::commands
