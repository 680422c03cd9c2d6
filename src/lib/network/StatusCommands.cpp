/*
 * Builds the requests for the service's status, sharing and shutdown routes and takes in the
 * replies. Each command supplies a path, and where needed headers and reply handling, while the
 * sending is left to the base command classes. Results stay in the command object, so a caller
 * reads them only after the send has succeeded. The three sharing commands differ only in the
 * route word they hand to their shared base.
 */
#include "network/StatusCommands.h"

#include "ui_api/json/StorageStatusJson.h"
#include "utils/Logging.h"

namespace zarv::network::backup::commands {

GetStatus::GetStatus(const std::string& etag) : etag(etag) {}

std::string GetStatus::getURL() const {
    return "/vrapi/status";
}

bool GetStatus::setRequestHeaders(Poco::Net::HTTPRequest& request) {
    // Without an ETag the request is unconditional, so there is nothing for the service to compare
    // and a 304 is not expected.
    if (!etag.empty())
        request.set("If-None-Match", etag);
    return true;
}

bool GetStatus::handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) {
    if (response.has("ETag"))
        etag = response.get("ETag");
    Json::Value document;
    if (!getResponseJson(response, body, document))
        return false;
    // A refused document throws; sendRequest turns that into the command's failure.
    zarv::backup::parseStorageStatus(document, statusList);
    return true;
}

bool GetStatus::handleError(Poco::Net::HTTPResponse& response, std::istream& body) {
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED)
        return BaseGetCommand::handleError(response, body);
    // The body is read off and dropped. statusList is left as it was, so a caller has to test
    // isNotModified before using it.
    readBody(body);
    isNotModified = true;
    return true;
}

// Only the pointer to route is kept, so the text must outlive the command; the subclasses pass
// string literals, which last for the whole program.
BaseSharingCommand::BaseSharingCommand(const VaultRingID& vaultringID, const UserID& userID, const char* route)
    : vaultringID_(vaultringID), userID_(userID), route_(route) {}

std::string BaseSharingCommand::getURL() const {
    return "/vrapi/sharing/" + vaultringID_.toString() + "/" + route_ + "/" + userID_.toString();
}

bool BaseSharingCommand::handleResponse(Poco::Net::HTTPResponse& httpResponse, std::istream& body) {
    return getResponseJson(httpResponse, body, response);
}

GetSharingUsers::GetSharingUsers(const VaultRingID& vaultringID, const UserID& userID)
    : BaseSharingCommand(vaultringID, userID, "users") {}

GetUserSharingMachines::GetUserSharingMachines(const VaultRingID& vaultringID, const UserID& userID)
    : BaseSharingCommand(vaultringID, userID, "sharingmachines") {}

GetUserMachines::GetUserMachines(const VaultRingID& vaultringID, const UserID& userID)
    : BaseSharingCommand(vaultringID, userID, "machines") {}

ShutdownCommand::ShutdownCommand() {
    logTrace("ShutdownCommand::Constructor: Entry.");
}

std::string ShutdownCommand::getURL() const {
    logTrace("ShutdownCommand::getURL: Entry.");
    const std::string url = "/vrapi/shutdown";
    logTrace("ShutdownCommand::getURL: Exit. url.str:[" + url + "]");
    return url;
}

std::string ShutdownCommand::getMethod() const {
    return Poco::Net::HTTPRequest::HTTP_PUT;
}

std::string ShutdownCommand::getContentType() const {
    return {};
}

bool ShutdownCommand::setRequestHeaders(Poco::Net::HTTPRequest& request) {
    logTrace("ShutdownCommand::setRequestHeaders: Entry.");
    // A PUT without a body states its zero length, so that the receiver does not wait for content.
    request.setContentLength(0);
    logTrace("ShutdownCommand::setRequestHeaders: Exit.");
    return true;
}

bool ShutdownCommand::handleResponse(Poco::Net::HTTPResponse&, std::istream& body) {
    return expectEmptyBody(body, "ShutdownCommand::handleResponse: Exit. Poco::StreamCopier::copyStream Failed!");
}

} // namespace zarv::network::backup::commands
