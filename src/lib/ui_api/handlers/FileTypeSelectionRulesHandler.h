/*
 * Declares the handler for a plan's file type selection rules. It follows the usual path from
 * create through findHandlerMethod to one method per route, and keeps no fields of its own, so
 * each call works from the request and the path segments.
 */
#pragma once

#include "ui_api/dispatch/SessionRequestHandler.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>
#include <vector>

namespace zarv::ui_api {

class FileTypeSelectionRulesHandler : public BaseRequestHandler {
public:
    using BaseRequestHandler::BaseRequestHandler;

    static Poco::Net::HTTPRequestHandler* create(const HTTPServerRequest& request, const std::vector<std::string>& segments);
    static void buildRoutes(RouteTable<FileTypeSelectionRulesHandler>& routes);
    std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest& request) override;

    void getFileTypeSelectionRules(HTTPServerRequest& request, HTTPServerResponse& response);
    void putFileTypeSelectionRule(HTTPServerRequest& request, HTTPServerResponse& response);
    void deleteFileTypeSelectionRule(HTTPServerRequest& request, HTTPServerResponse& response);
};

} // namespace zarv::ui_api
