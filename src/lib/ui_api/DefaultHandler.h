#pragma once

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPResponse.h>

#include <memory>
#include <string>

namespace zarv::ui_api {

// A path no route pattern matches: 404, no body, the connection closes.
class DefaultHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// A request refused before routing (another host, a foreign page's Origin,
// an unframed or oversized body): logs `logLine`, answers `status` with no
// body and closes the connection without reading the body.
class RefusalHandler : public Poco::Net::HTTPRequestHandler {
public:
    RefusalHandler(Poco::Net::HTTPResponse::HTTPStatus status, std::string logLine);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    Poco::Net::HTTPResponse::HTTPStatus status_;
    std::string logLine_;
};

// A tokenless request with a body that isn't JSON: the media-type error
// (500, status 2) in place of the route's member.
class WrongMediaTypeHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// Runs the route's handler, then reads and drops what it left of the
// declared body, so no body byte is ever read as the next request.
class BodyDrainingHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit BodyDrainingHandler(Poco::Net::HTTPRequestHandler* inner);
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    std::unique_ptr<Poco::Net::HTTPRequestHandler> inner_;
};

} // namespace zarv::ui_api
