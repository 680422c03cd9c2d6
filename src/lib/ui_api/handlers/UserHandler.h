/*
 * Declares the handler for the current user's account, with one function to read it and one to
 * change it. Both work on the identity of the request's token, so neither needs an id from the
 * path segments.
 */
#pragma once

#include "ui_api/dispatch/SessionRequestHandler.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>
#include <vector>

namespace zarv::ui_api {

class UserHandler : public BaseRequestHandler {
public:
    using BaseRequestHandler::BaseRequestHandler;

    static Poco::Net::HTTPRequestHandler* create(const HTTPServerRequest& request, const std::vector<std::string>& segments);
    static void buildRoutes(RouteTable<UserHandler>& routes);
    std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest& request) override;

    void getUser(HTTPServerRequest& request, HTTPServerResponse& response);
    void putUser(HTTPServerRequest& request, HTTPServerResponse& response);
};

} // namespace zarv::ui_api
