#pragma once

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>

namespace zarv::ui_api {

// A path no route pattern matches: 404, no body, the connection closes.
class DefaultHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// A request addressed to another host than this loopback server (a page
// of a foreign site reaching us by DNS rebinding): 421, no body, closed.
class MisdirectedRequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

} // namespace zarv::ui_api
