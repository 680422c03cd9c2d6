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

    static void setAuthHeader(HTTPServerResponse& response, const std::string& token);
    // Adds the user's e-mail registration alert, or clears it; nothing when
    // the catalog is not open or the address is unknown.
    static void updateEmailRegistrationAlert(bool clear, const VRIdentifier& identity);

private:
    // The pool id of the path (element 2); the null id when it is none.
    VaultRingID pathPool() const;
    // The token's identity, refused with the path element unless the path
    // names the token's pool.
    VRIdentifier identityOfPathPool(HTTPServerRequest& request) const;
    // The session table's token for the identity, set as "X-VR-Auth".
    static void openSession(HTTPServerResponse& response, const VRIdentifier& identity);
};

} // namespace zarv::ui_api
