#pragma once

#include "ui_api/dispatch/SessionRequestHandler.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>
#include <vector>

namespace zarv::ui_api {

class SharedBackupPlansHandler : public BaseRequestHandler {
public:
    using BaseRequestHandler::BaseRequestHandler;

    static Poco::Net::HTTPRequestHandler* create(const HTTPServerRequest& request, const std::vector<std::string>& segments);
    static void buildRoutes(RouteTable<SharedBackupPlansHandler>& routes);
    std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest& request) override;

    void getSharingUsers(HTTPServerRequest& request, HTTPServerResponse& response);
    void getSharingMachines(HTTPServerRequest& request, HTTPServerResponse& response);
    void getSharedBackupPlans(HTTPServerRequest& request, HTTPServerResponse& response);
    void postSharedBackupPlanLogin(HTTPServerRequest& request, HTTPServerResponse& response);
    void getSharedFiles(HTTPServerRequest& request, HTTPServerResponse& response);
    void getSharedFileInfos(HTTPServerRequest& request, HTTPServerResponse& response);
    void getSharedFileInfo(HTTPServerRequest& request, HTTPServerResponse& response);
    void getSharedStoredFileVersions(HTTPServerRequest& request, HTTPServerResponse& response);
};

} // namespace zarv::ui_api
