#pragma once

#include "ui_api/dispatch/SessionRequestHandler.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>
#include <vector>

namespace zarv::ui_api {

class VaultRing : public BaseRequestHandler {
public:
    using BaseRequestHandler::BaseRequestHandler;

    static Poco::Net::HTTPRequestHandler* create(const HTTPServerRequest& request, const std::vector<std::string>& segments);
    static void buildRoutes(RouteTable<VaultRing>& routes);
    std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest& request) override;

    void getVaultrings(HTTPServerRequest& request, HTTPServerResponse& response);
    void getResetQuestions(HTTPServerRequest& request, HTTPServerResponse& response);
    void postVaultring(HTTPServerRequest& request, HTTPServerResponse& response);
    void postJoin(HTTPServerRequest& request, HTTPServerResponse& response);
    void postLogin(HTTPServerRequest& request, HTTPServerResponse& response);
    void postUser(HTTPServerRequest& request, HTTPServerResponse& response);
    void postRegisterEmail(HTTPServerRequest& request, HTTPServerResponse& response);
    void postVerifyEmail(HTTPServerRequest& request, HTTPServerResponse& response);
    void postEnable(HTTPServerRequest& request, HTTPServerResponse& response);
    void postDisable(HTTPServerRequest& request, HTTPServerResponse& response);
    void postUnjoin(HTTPServerRequest& request, HTTPServerResponse& response);
    void postResetUserPassword(HTTPServerRequest& request, HTTPServerResponse& response);
    void postLogout(HTTPServerRequest& request, HTTPServerResponse& response);
};

} // namespace zarv::ui_api
