#pragma once

#include "ui_api/dispatch/BaseRequestHandler.h"
#include "utils/Identifiers.h"

#include <Poco/Data/Session.h>

#include <string>
#include <vector>

namespace zarv::ui_api {

class SessionManager;

// The base of every UI API handler class: the session and relay helpers,
// and the rule that a session route needs a held token.
class BaseRequestHandler : public zarv::BaseRequestHandler {
public:
    using zarv::BaseRequestHandler::BaseRequestHandler;

    // The identity of the first "X-VR-Auth" value; the null identity when
    // the header is absent; an unknown token throws AuthenticationRequiredException.
    static VRIdentifier authenticate(HTTPServerRequest& request);
    // The identity's backup database session.
    static Poco::Data::Session getSession(const VRIdentifier& identity);
    static Poco::Data::Session getRequestSession(HTTPServerRequest& request);
    static Poco::Data::Session getRequestSessionAndIdentity(HTTPServerRequest& request, VRIdentifier& identity);
    // Relays the request to the storage service and its reply back.
    static void passThru(HTTPServerRequest& request, HTTPServerResponse& response);
    // Every token of every "X-VR-Auth" header, split at ",", in order.
    static void getAuthTokens(HTTPServerRequest& request, std::vector<std::string>& tokens);
    static void authenticateAll(HTTPServerRequest& request, std::vector<VRIdentifier>& identities);

    // The session table; absent: Poco::Exception "Failed to retrieve session manager".
    static SessionManager& sessionManager();

    // Whether the first "X-VR-Auth" value is a held token.
    static bool holdsSession(const HTTPServerRequest& request);

protected:
    void checkAccess(HTTPServerRequest& request, RouteAccess access) override;
};

} // namespace zarv::ui_api
