#include "ui_api/handlers/VaultRing.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* VaultRing::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new VaultRing(segments);
}

void VaultRing::buildRoutes(RouteTable<VaultRing>& routes) {
    routes.add(UriElements("GET", "vrapi", "vaultrings"), &VaultRing::getVaultrings, RouteAccess::open);
    routes.add(UriElements("GET", "vrapi", "vaultrings", "GUID", "resetquestions"), &VaultRing::getResetQuestions, RouteAccess::open);
    routes.add(UriElements("POST", "vrapi", "vaultrings"), &VaultRing::postVaultring, RouteAccess::open);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "join"), &VaultRing::postJoin, RouteAccess::open);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "login"), &VaultRing::postLogin, RouteAccess::open);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "user"), &VaultRing::postUser, RouteAccess::open);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "registeremail"), &VaultRing::postRegisterEmail, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "verifyemail"), &VaultRing::postVerifyEmail, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "enable"), &VaultRing::postEnable, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "disable"), &VaultRing::postDisable, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "unjoin"), &VaultRing::postUnjoin, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "GUID", "resetUserPassword"), &VaultRing::postResetUserPassword, RouteAccess::open);
    routes.add(UriElements("POST", "vrapi", "vaultrings", "logout"), &VaultRing::postLogout, RouteAccess::open);
}

std::optional<HandlerMethod> VaultRing::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void VaultRing::getVaultrings(HTTPServerRequest&, HTTPServerResponse&) {}

void VaultRing::getResetQuestions(HTTPServerRequest&, HTTPServerResponse&) {}

void VaultRing::postVaultring(HTTPServerRequest&, HTTPServerResponse&) {}

void VaultRing::postJoin(HTTPServerRequest&, HTTPServerResponse&) {}

void VaultRing::postLogin(HTTPServerRequest&, HTTPServerResponse&) {}

void VaultRing::postUser(HTTPServerRequest&, HTTPServerResponse&) {}

void VaultRing::postRegisterEmail(HTTPServerRequest&, HTTPServerResponse&) {}

void VaultRing::postVerifyEmail(HTTPServerRequest&, HTTPServerResponse&) {}

void VaultRing::postEnable(HTTPServerRequest&, HTTPServerResponse&) {}

void VaultRing::postDisable(HTTPServerRequest&, HTTPServerResponse&) {}

void VaultRing::postUnjoin(HTTPServerRequest&, HTTPServerResponse&) {}

void VaultRing::postResetUserPassword(HTTPServerRequest&, HTTPServerResponse&) {}

void VaultRing::postLogout(HTTPServerRequest&, HTTPServerResponse&) {}

} // namespace zarv::ui_api
