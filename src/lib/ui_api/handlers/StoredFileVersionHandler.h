/*
 * Declares the handler for the stored versions of a local file: one listing and three single-value
 * changes. The change functions begin with readVersionOfFile, which takes the caller's session so
 * that the checks and the later write use the same one. A new change function should do the same,
 * since the path's version id alone does not prove which file it belongs to.
 */
#pragma once

#include "datastore/StoredFileVersionStore.h"
#include "ui_api/dispatch/SessionRequestHandler.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>
#include <vector>

namespace zarv::ui_api {

class StoredFileVersionHandler : public BaseRequestHandler {
public:
    using BaseRequestHandler::BaseRequestHandler;

    static Poco::Net::HTTPRequestHandler* create(const HTTPServerRequest& request, const std::vector<std::string>& segments);
    static void buildRoutes(RouteTable<StoredFileVersionHandler>& routes);
    std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest& request) override;

    void getStoredFileVersions(HTTPServerRequest& request, HTTPServerResponse& response);
    void postStoredFileVersionStatus(HTTPServerRequest& request, HTTPServerResponse& response);
    void postStoredFileVersionState(HTTPServerRequest& request, HTTPServerResponse& response);
    void postStoredFileVersionLabel(HTTPServerRequest& request, HTTPServerResponse& response);

private:
    // The checks every change runs first: the file, the version id, the
    // version, and that the version is the file's.
    data::StoredFileVersion readVersionOfFile(Poco::Data::Session& session);
};

} // namespace zarv::ui_api
