/*
 * Declares the handler for file entries and local file lists. The server calls create first, then
 * findHandlerMethod on the new object to get the member that answers the request.
 */
#pragma once

#include "ui_api/dispatch/SessionRequestHandler.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>
#include <vector>

namespace zarv::ui_api {

class FileInfoHandler : public BaseRequestHandler {
public:
    using BaseRequestHandler::BaseRequestHandler;

    // A handler for the method GET only; none (the server answers 501) for any other.
    static Poco::Net::HTTPRequestHandler* create(const HTTPServerRequest& request, const std::vector<std::string>& segments);
    // Each member registered here must have the request and response signature of the methods
    // below.
    static void buildRoutes(RouteTable<FileInfoHandler>& routes);
    std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest& request) override;

    void getFileInfos(HTTPServerRequest& request, HTTPServerResponse& response);
    void getFileInfo(HTTPServerRequest& request, HTTPServerResponse& response);
    void getLocalFiles(HTTPServerRequest& request, HTTPServerResponse& response);
};

} // namespace zarv::ui_api
