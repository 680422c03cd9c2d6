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

    // The owner named by the user and machine texts within the requester's pool.
    static VRIdentifier ownerIdentity(const VRIdentifier& requester, const std::string& userText,
                                      const std::string& machineText);
    // Returns when the requester may read the owner's plan; throws otherwise.
    static void checkSharedPlanAccess(const VRIdentifier& requester, const VRIdentifier& owner,
                                      const std::string& backupPlanGUID);
    // Throws InvalidEntityException with the GUID unless it names an entry of the plan in the session's catalog.
    static void requirePlanEntry(Poco::Data::Session& session, const std::string& backupPlanGUID,
                                 const std::string& fileInfoGUID);

private:
    // The owner of the path's {user} and {machine}, and its catalog once the requester may read {plan}.
    Poco::Data::Session openSharedPlan(HTTPServerRequest& request);
};

} // namespace zarv::ui_api
