/*
 * Declares the request handler for the storage destinations of backup plans. The static create and
 * buildRoutes serve the dispatcher before an object exists; findHandlerMethod then selects one of
 * the three request functions, which read ids from the path segments given at construction.
 */
#pragma once

#include "ui_api/dispatch/SessionRequestHandler.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>
#include <vector>

namespace zarv::ui_api {

class StorageDestinationHandler : public BaseRequestHandler {
public:
    using BaseRequestHandler::BaseRequestHandler;

    static Poco::Net::HTTPRequestHandler* create(const HTTPServerRequest& request, const std::vector<std::string>& segments);
    static void buildRoutes(RouteTable<StorageDestinationHandler>& routes);
    std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest& request) override;

    void getStorageDestinations(HTTPServerRequest& request, HTTPServerResponse& response);
    void postStorageDestination(HTTPServerRequest& request, HTTPServerResponse& response);
    void deleteStorageDestination(HTTPServerRequest& request, HTTPServerResponse& response);
};

} // namespace zarv::ui_api
