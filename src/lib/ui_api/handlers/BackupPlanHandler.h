/*
 * Declares a request handler that the server obtains through the static create, which is given the
 * request and its path segments. The members that take a request and a response are the targets
 * that buildRoutes can put into a RouteTable, and findHandlerMethod names the one to run for a
 * request.
 */
#pragma once

#include "ui_api/dispatch/SessionRequestHandler.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>
#include <vector>

namespace zarv::ui_api {

class BackupPlanHandler : public BaseRequestHandler {
public:
    using BaseRequestHandler::BaseRequestHandler;

    // Returns a raw pointer, as Poco's handler factories do; the constructor is inherited from
    // BaseRequestHandler.
    static Poco::Net::HTTPRequestHandler* create(const HTTPServerRequest& request, const std::vector<std::string>& segments);
    static void buildRoutes(RouteTable<BackupPlanHandler>& routes);
    std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest& request) override;

    void getBackupPlans(HTTPServerRequest& request, HTTPServerResponse& response);
    void postBackupPlan(HTTPServerRequest& request, HTTPServerResponse& response);
    void getBackupPlan(HTTPServerRequest& request, HTTPServerResponse& response);
    void putBackupPlan(HTTPServerRequest& request, HTTPServerResponse& response);
    void deleteBackupPlan(HTTPServerRequest& request, HTTPServerResponse& response);
    void postBackupPlanCommit(HTTPServerRequest& request, HTTPServerResponse& response);
    void getFavorites(HTTPServerRequest& request, HTTPServerResponse& response);
};

} // namespace zarv::ui_api
