/*
 * Declares the HTTP handler for starting and cancelling backup jobs. A request's path segments go
 * into the object through create, and findHandlerMethod then selects the member function to run
 * from the routes that buildRoutes lists.
 */
#pragma once

#include "ui_api/dispatch/SessionRequestHandler.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>
#include <vector>

namespace zarv::ui_api {

class BackupJobHandler : public BaseRequestHandler {
public:
    using BaseRequestHandler::BaseRequestHandler;

    static Poco::Net::HTTPRequestHandler* create(const HTTPServerRequest& request, const std::vector<std::string>& segments);
    static void buildRoutes(RouteTable<BackupJobHandler>& routes);
    std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest& request) override;

    // These share one signature because the route table stores them as member pointers.
    void getBackupJobs(HTTPServerRequest& request, HTTPServerResponse& response);
    void postBackupJobs(HTTPServerRequest& request, HTTPServerResponse& response);
    void getBackupJob(HTTPServerRequest& request, HTTPServerResponse& response);
    void postBackupJob(HTTPServerRequest& request, HTTPServerResponse& response);
    void deleteBackupJob(HTTPServerRequest& request, HTTPServerResponse& response);
};

} // namespace zarv::ui_api
