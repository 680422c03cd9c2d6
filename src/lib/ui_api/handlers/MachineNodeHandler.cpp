/*
 * Relays requests about machines and storage nodes to another server after rewriting their URI.
 * Each routed method calls relay with two choices: whether the user's id goes into the path next
 * to the vaultring id, and whether a fixed last word replaces the rest of the path. relay
 * authenticates the caller, checks a node id that is to be copied, builds the new URI and hands
 * the request to passThru.
 */
#include "ui_api/handlers/MachineNodeHandler.h"

#include "datastore/Exceptions.h"

#include <Poco/String.h>

#include <cctype>

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* MachineNodeHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new MachineNodeHandler(segments);
}

void MachineNodeHandler::buildRoutes(RouteTable<MachineNodeHandler>& routes) {
    // "local" and "test" are literals in these paths, not node ids; their methods give relay a
    // tail, which skips the UUID check that such words would fail.
    routes.add(UriElements("GET", "vrapi", "machines", "local"), &MachineNodeHandler::passThruRequest, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "storagenodes"), &MachineNodeHandler::passThruRequest, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "storagenodes"), &MachineNodeHandler::postStorageNode, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "storagenodes", "test"), &MachineNodeHandler::postStorageNodeTest, RouteAccess::session);
    routes.add(UriElements("PUT", "vrapi", "storagenodes", "GUID"), &MachineNodeHandler::putStorageNode, RouteAccess::session);
    routes.add(UriElements("PUT", "vrapi", "storagenodes", "GUID", "path"), &MachineNodeHandler::passThruRequest, RouteAccess::session);
    routes.add(UriElements("DELETE", "vrapi", "storagenodes", "GUID"), &MachineNodeHandler::passThruRequest, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "storagenodes", "local"), &MachineNodeHandler::getLocalStorageNode, RouteAccess::session);
}

std::optional<HandlerMethod> MachineNodeHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

namespace {

// 36 characters: hexadecimal digits with "-" at the four places.
bool isUuidText(const std::string& text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The dashes part the text into groups of 8, 4, 4, 4 and 12 digits, so they stand at
        // indexes 8, 13, 18 and 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast is needed because isxdigit is undefined for negative values, which a plain char
        // above 127 can have.
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

// relay takes its tail by pointer, so these words are kept as named strings.
const std::string kLocal = "local";
const std::string kTest = "test";

} // namespace

// The relayed path holds only the caller's ids, a node id checked as a UUID
// text and the route's literals, and no query.
void MachineNodeHandler::relay(HTTPServerRequest& request, HTTPServerResponse& response, bool withUser,
                               const std::string* tail) {
    const VRIdentifier identity = authenticate(request);
    const std::vector<std::string>& path = segments();
    // With a tail, the segments from the third on are not copied, so there is no node id to check.
    // A path of two segments has none either.
    if (!tail && path.size() > 2 && !isUuidText(path[2]))
        throw InvalidEntityException(path[2]);
    // For PUT storagenodes/N with the user, the result is /vrapi/storagenodes/user id/vaultring
    // id/N. For PUT storagenodes/N/path without the user, it is /vrapi/storagenodes/vaultring
    // id/N/path.
    std::string uri = "/" + path.at(0) + "/" + path.at(1);
    if (withUser)
        uri += "/" + identity.userID.toString();
    uri += "/" + identity.vaultringID.toString();
    if (tail) {
        uri += "/" + *tail;
    } else {
        for (std::size_t i = 2; i < path.size(); ++i)
            uri += "/" + path[i];
    }
    // The URI must be replaced before passThru, which is given only the request and the response.
    request.setURI(uri);
    passThru(request, response);
}

void MachineNodeHandler::passThruRequest(HTTPServerRequest& request, HTTPServerResponse& response) {
    // GET machines/local: its last segment is a literal, not a node.
    const bool machines = Poco::icompare(segments().at(1), "machines") == 0;
    // GET storagenodes also comes here without a tail; having no third segment, it ends after the
    // vaultring id.
    relay(request, response, false, machines ? &kLocal : nullptr);
}

void MachineNodeHandler::postStorageNode(HTTPServerRequest& request, HTTPServerResponse& response) {
    // The incoming path is just storagenodes; the relayed one gains "local" after the two ids.
    relay(request, response, true, &kLocal);
}

void MachineNodeHandler::postStorageNodeTest(HTTPServerRequest& request, HTTPServerResponse& response) {
    relay(request, response, true, &kTest);
}

void MachineNodeHandler::putStorageNode(HTTPServerRequest& request, HTTPServerResponse& response) {
    // No tail is given, so the node id from the path is checked and copied behind the ids.
    relay(request, response, true);
}

void MachineNodeHandler::getLocalStorageNode(HTTPServerRequest& request, HTTPServerResponse& response) {
    // The tail repeats the path's own last word; without it, "local" would be taken for a node id
    // and rejected.
    relay(request, response, true, &kLocal);
}

} // namespace zarv::ui_api
