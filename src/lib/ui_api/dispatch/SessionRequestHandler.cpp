/*
 * Ties requests to sessions: tokens come from the request header, the session manager turns them
 * into identities, and an identity opens its backup database session. checkAccess only tests a
 * session route and passes nothing on, so a member that needs the identity looks the token up
 * again through authenticate or getRequestSession. A session that ends between the two lookups is
 * therefore refused at the second.
 */
#include "ui_api/dispatch/SessionRequestHandler.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/Exceptions.h"
#include "network/PassThru.h"
#include "ui_api/dispatch/SessionManager.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

namespace zarv::ui_api {

namespace {

const char* const kAuthHeader = "X-VR-Auth";

} // namespace

SessionManager& BaseRequestHandler::sessionManager() {
    SessionManager* manager = getSessionManager();
    if (!manager)
        throw Poco::Exception("Failed to retrieve session manager");
    return *manager;
}

bool BaseRequestHandler::holdsSession(const HTTPServerRequest& request) {
    // Checked first because Poco's get without a default throws when the header is absent.
    if (!request.has(kAuthHeader))
        return false;
    return sessionManager().getIdentity(request.get(kAuthHeader)).isValid();
}

// An open route passes without its header being looked at.
void BaseRequestHandler::checkAccess(HTTPServerRequest& request, RouteAccess access) {
    if (access == RouteAccess::session && !holdsSession(request))
        throw AuthenticationRequiredException();
}

VRIdentifier BaseRequestHandler::authenticate(HTTPServerRequest& request) {
    // A missing header is not refused here, so a member can treat it as a case of its own; an
    // unknown token throws. Passing the null identity on to getSession ends in
    // AuthenticationRequiredException.
    if (!request.has(kAuthHeader)) {
        logTrace("request missing auth header");
        return VRIdentifier();
    }
    const VRIdentifier identity = sessionManager().getIdentity(request.get(kAuthHeader));
    if (!identity.isValid())
        throw AuthenticationRequiredException();
    return identity;
}

Poco::Data::Session BaseRequestHandler::getSession(const VRIdentifier& identity) {
    if (!identity.isValid())
        throw AuthenticationRequiredException();
    // Only a null pointer exception is translated; other failures in opening the session reach the
    // caller unchanged.
    try {
        Poco::Data::Session session = data::getBackupSession(identity);
        if (!session.isConnected())
            throw DBMissingException();
        return session;
    } catch (const Poco::NullPointerException&) {
        // An identity without a catalog: as unusable as an unconnected one.
        throw DBMissingException();
    }
}

Poco::Data::Session BaseRequestHandler::getRequestSession(HTTPServerRequest& request) {
    return getSession(authenticate(request));
}

Poco::Data::Session BaseRequestHandler::getRequestSessionAndIdentity(HTTPServerRequest& request,
                                                                     VRIdentifier& identity) {
    // Assigned before the session is opened, so the caller has the identity even when getSession
    // throws.
    identity = authenticate(request);
    return getSession(identity);
}

void BaseRequestHandler::passThru(HTTPServerRequest& request, HTTPServerResponse& response) {
    network::backup::commands::PassThru command(request, response);
    // A false result becomes an exception that carries the command's own error text.
    if (!command.sendRequest())
        throw Poco::Exception(command.lastError);
}

void BaseRequestHandler::getAuthTokens(HTTPServerRequest& request, std::vector<std::string>& tokens) {
    // Starts at the first header of this name and stops at the first different one, relying on
    // Poco keeping equal names together. A value of "a, b,,c" adds "a", "b" and "c".
    for (auto header = request.find(kAuthHeader);
         header != request.end() && Poco::icompare(header->first, kAuthHeader) == 0; ++header) {
        const Poco::StringTokenizer pieces(header->second, ",",
                                           Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
        tokens.insert(tokens.end(), pieces.begin(), pieces.end());
    }
}

// The first unknown token throws, with the identities found before it already appended. With no
// tokens nothing is appended or thrown, so a caller that needs an identity has to check for that.
void BaseRequestHandler::authenticateAll(HTTPServerRequest& request, std::vector<VRIdentifier>& identities) {
    SessionManager& manager = sessionManager();
    std::vector<std::string> tokens;
    getAuthTokens(request, tokens);
    for (const std::string& token : tokens) {
        const VRIdentifier identity = manager.getIdentity(token);
        if (!identity.isValid())
            throw AuthenticationRequiredException();
        identities.push_back(identity);
    }
}

} // namespace zarv::ui_api
