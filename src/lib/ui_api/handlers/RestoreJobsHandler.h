/*
 * Declares the request handler that starts and cancels restore jobs, with plain, point-in-time and
 * shared restores as separate POST actions. startRestoreJob is static and takes the requester and
 * the source as two identities, so the one who asks for a restore need not be the one whose
 * catalog entries are restored. It writes the reply itself, so a caller must not send another.
 */
#pragma once

#include "ui_api/dispatch/SessionRequestHandler.h"
#include "ui_api/json/RestoreRequest.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>
#include <vector>

namespace zarv::ui_api {

class RestoreJobsHandler : public BaseRequestHandler {
public:
    using BaseRequestHandler::BaseRequestHandler;

    static Poco::Net::HTTPRequestHandler* create(const HTTPServerRequest& request, const std::vector<std::string>& segments);
    static void buildRoutes(RouteTable<RestoreJobsHandler>& routes);
    std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest& request) override;

    void postRestoreJob(HTTPServerRequest& request, HTTPServerResponse& response);
    void postPointInTimeRestoreJob(HTTPServerRequest& request, HTTPServerResponse& response);
    void postSharedRestoreJob(HTTPServerRequest& request, HTTPServerResponse& response);
    void postCancelRestoreJob(HTTPServerRequest& request, HTTPServerResponse& response);

    // Starts the restore of the source's catalog entries for the requester; replies {"jobID"}.
    static void startRestoreJob(const VRIdentifier& requester, const VRIdentifier& source,
                                const RestoreRequest& restore, HTTPServerResponse& response);
};

} // namespace zarv::ui_api
