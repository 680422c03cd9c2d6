#pragma once

#include "ui_api/dispatch/RequestError.h"
#include "ui_api/dispatch/UriElements.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <json/value.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zarv {

using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// Who may call a route: anyone (the member checks what it needs itself), or
// only a request whose first "X-VR-Auth" value is a held session token.
enum class RouteAccess { open, session };

// A route's member bound to one handler object.
struct HandlerMethod {
    std::function<void(HTTPServerRequest&, HTTPServerResponse&)> call;
    RouteAccess access = RouteAccess::open;
};

// One row of a class's route table, for listing every route.
struct RouteDescription {
    std::string className;
    UriElements pattern;
    RouteAccess access = RouteAccess::open;
};

// A class's routes in registration order; a lookup takes the entry whose
// pattern matches. Registering the same pattern again replaces the entry.
template <class Handler>
class RouteTable {
public:
    using Member = void (Handler::*)(HTTPServerRequest&, HTTPServerResponse&);
    struct Route {
        UriElements key;
        Member member;
        RouteAccess access;
    };

    void add(UriElements key, Member member, RouteAccess access) {
        for (Route& route : routes_) {
            if (route.key.samePattern(key)) {
                route = Route{std::move(key), member, access};
                return;
            }
        }
        routes_.push_back(Route{std::move(key), member, access});
    }

    const Route* find(const std::string& method, const std::vector<std::string>& segments) const {
        for (const Route& route : routes_) {
            if (route.key.matches(method, segments))
                return &route;
        }
        return nullptr;
    }

    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

// The class's route table, filled once by Handler::buildRoutes on first use.
template <class Handler>
const RouteTable<Handler>& routeTableOf() {
    static const RouteTable<Handler> table = [] {
        RouteTable<Handler> routes;
        Handler::buildRoutes(routes);
        return routes;
    }();
    return table;
}

template <class Handler>
void describeRoutes(const std::string& className, std::vector<RouteDescription>& out) {
    for (const auto& route : routeTableOf<Handler>().routes())
        out.push_back(RouteDescription{className, route.key, route.access});
}

// The base of every UI API handler: finds the member for the request's
// method and path, runs it and turns its exceptions into error replies.
class BaseRequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit BaseRequestHandler(std::vector<std::string> segments);
    ~BaseRequestHandler() override;

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override;
    virtual std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest& request) = 0;

    // Each does nothing when a response was already sent.
    static void sendOk(HTTPServerResponse& response);
    static void sendNotModified(HTTPServerResponse& response);
    static void sendConflict(HTTPServerResponse& response);
    static void sendUnauthorized(HTTPServerResponse& response);
    static void sendInternalError(HTTPServerResponse& response);

    // "application/json; charset=utf-8" with the status set before.
    static void sendJsonString(HTTPServerResponse& response, const std::string& text);
    static void sendJson(HTTPServerResponse& response, const Json::Value& value);
    static void sendOkJson(HTTPServerResponse& response, const Json::Value& value);
    static void sendPlainText(HTTPServerResponse& response, const std::string& text);
    // Log the error; send the error document unless a response was already sent.
    static void sendBadRequest(const RequestError& error, HTTPServerRequest& request, HTTPServerResponse& response);
    static void sendInternalServerError(const RequestError& error, HTTPServerRequest& request,
                                        HTTPServerResponse& response);
    // Throws WrongMediaTypeException unless "Content-Type" is application/json
    // (letter case and parameters aside).
    static void requireJsonMediaType(const HTTPServerRequest& request);
    // Requires an application/json body (empty without "Content-Length");
    // a body that does not parse throws
    // json::JsonConversionException with the reader's message.
    static void readJsonBody(HTTPServerRequest& request, Json::Value& value);

protected:
    // Runs before a route's member; throws to refuse the request.
    virtual void checkAccess(HTTPServerRequest& request, RouteAccess access);

    const std::vector<std::string>& segments() const { return segments_; }

    template <class Handler>
    std::optional<HandlerMethod> findIn(Handler& self, const HTTPServerRequest& request) {
        const auto* route = routeTableOf<Handler>().find(request.getMethod(), segments_);
        if (!route)
            return std::nullopt;
        const auto member = route->member;
        return HandlerMethod{[&self, member](HTTPServerRequest& req, HTTPServerResponse& res) { (self.*member)(req, res); },
                             route->access};
    }

private:
    void dispatch(HTTPServerRequest& request, HTTPServerResponse& response);

    std::vector<std::string> segments_;
};

} // namespace zarv
