/*
 * Builds the service's JSON requests and keeps the user tokens they need in a table shared by all
 * threads. Each request reads the settings afresh, opens its own session, sends the body and turns
 * the answer into a status and a JSON value. A user request first makes sure that the table holds
 * tokens, then sends with the access token; a 401 leads to a refresh grant, then to a password
 * grant if that fails, and to one repeat. The grants store their tokens under the lock, and the
 * repeat reads them from the table.
 */
#include "usermgmt/registration/RegistrationClient.h"

#include "utils/Logging.h"
#include "utils/RegistrySettings.h"
#include "utils/TlsClientContext.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>
#include <json/reader.h>
#include <json/writer.h>

#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace zarv {

const std::string kRegistrationHostValue = "registrationHost";
const std::string kRegistrationPortValue = "registrationPort";
const std::string kRegistrationClientIDValue = "registrationClientID";
const std::string kRegistrationClientSecretValue = "registrationClientSecret";
const std::string kRegistrationCAFileValue = "registrationCAFile";

namespace {

const std::string kJsonMediaType = "application/json";
const std::string kTokenPath = "/oauth/access_token";
constexpr std::uint16_t kDefaultPort = 443;
constexpr std::streamsize kCopyStep = 8192;

// Tokens per e-mail address (exact text). The lock is never held across a
// network call.
std::mutex tokenTableMutex;
// Lookups use operator[], so asking for an unknown address adds an entry of empty strings, which
// counts as having no token.
std::unordered_map<std::string, RegistrationCredentials> tokenTable;

struct ServiceSettings {
    std::string host;
    std::uint16_t port = kDefaultPort;
    std::string clientID;
    std::string clientSecret;
    std::string caFile;
};

// The results of the reads are not checked one by one; what counts is whether host, client ID and
// client secret are filled afterwards. Port and CA file are optional. As this runs for each
// request, a changed setting applies from the next one on.
bool readServiceSettings(ServiceSettings& settings) {
    getMachineRegistryString(kRegistrationHostValue, settings.host);
    getMachineRegistryWord(kRegistrationPortValue, settings.port);
    getMachineRegistryString(kRegistrationClientIDValue, settings.clientID);
    getMachineRegistryString(kRegistrationClientSecretValue, settings.clientSecret);
    getMachineRegistryString(kRegistrationCAFileValue, settings.caFile);
    if (settings.host.empty() || settings.clientID.empty() || settings.clientSecret.empty()) {
        logTrace("registration service not configured");
        return false;
    }
    return true;
}

// Always the verifying context: a session made without one would take the
// library's default client context.
std::unique_ptr<Poco::Net::HTTPSClientSession> openSession(const ServiceSettings& settings) {
    // On POSIX systems, writing to a connection that the peer has closed raises SIGPIPE, which by
    // default ends the process, so this comes before the session is made.
    ignoreBrokenPipeSignal();
    return std::make_unique<Poco::Net::HTTPSClientSession>(
        settings.host, settings.port, makeVerifyingClientContext(settings.host, settings.caFile));
}

void addClientCredentials(Poco::Net::HTTPRequest& request, const ServiceSettings& settings) {
    Poco::Net::HTTPBasicCredentials(settings.clientID, settings.clientSecret).authenticate(request);
}

using Authorize = std::function<void(Poco::Net::HTTPRequest&, const ServiceSettings&)>;

// Common path of the client and bearer requests, which differ only in the authorize callback that
// sets their Authorization header.
RegistrationResponse sendJsonRequest(const std::string& method, const std::string& path, const Json::Value& body,
                                     const Authorize& authorize) {
    ServiceSettings settings;
    if (!readServiceSettings(settings))
        return {};
    // The body is turned into text before the request is built because its byte count goes into
    // Content-Length.
    std::ostringstream buffer;
    Json::StyledStreamWriter("\t").write(buffer, body);
    const std::string text = buffer.str();

    Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_0);
    request.set("Accept", kJsonMediaType);
    request.setContentType(kJsonMediaType);
    request.setContentLength64(static_cast<Poco::Int64>(text.size()));
    // Must run before sendRequest(), which writes the headers out.
    authorize(request, settings);

    // The session owns the stream that the body is written to and the one that the reply is read
    // from, so it has to live until the reply has been read.
    const auto session = openSession(settings);
    std::ostream& out = session->sendRequest(request);
    std::istringstream in(text);
    Poco::StreamCopier::copyStream(in, out, kCopyStep);
    return readRegistrationResponse(*session);
}

// Gives an empty string for a missing member, an array or an object, while a number such as 123
// becomes "123". The object check comes first because jsoncpp does not allow a lookup by key on an
// array or a plain value.
std::string textMember(const Json::Value& body, const char* key) {
    if (!body.isObject())
        return {};
    const Json::Value& value = body[key];
    return value.isConvertibleTo(Json::stringValue) ? value.asString() : std::string();
}

} // namespace

RegistrationResponse readRegistrationResponse(Poco::Net::HTTPClientSession& session) {
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    RegistrationResponse result;
    // Taken before the body is parsed, so the caller gets the status even if the body is not JSON.
    result.status = static_cast<std::int32_t>(response.getStatus());
    if (in.good()) {
        Json::CharReaderBuilder builder;
        std::string errors;
        if (!Json::parseFromStream(builder, in, &result.body, &errors)) {
            // Drops whatever the parser stored before it met the error, so that a broken body
            // reads as null and not as half an object.
            result.body = Json::Value();
            logTrace("Error parsing JSON: " + errors);
        }
    }
    return result;
}

RegistrationResponse sendClientAuthorizedRequest(const std::string& method, const std::string& path,
                                                 const Json::Value& body) {
    return sendJsonRequest(method, path, body, addClientCredentials);
}

RegistrationResponse sendBearerRequest(const std::string& method, const std::string& path, const Json::Value& body,
                                       const std::string& email) {
    // Copied under the lock, so that the lock is free during the exchange and another thread can
    // renew the token meanwhile.
    std::string token;
    {
        std::lock_guard<std::mutex> lock(tokenTableMutex);
        token = tokenTable[email].accessToken;
    }
    // Capturing the token by reference works because sendJsonRequest() calls the callback before
    // it returns.
    return sendJsonRequest(method, path, body, [&token](Poco::Net::HTTPRequest& request, const ServiceSettings&) {
        request.set("Authorization", "Bearer " + token);
    });
}

RegistrationResponse sendUserAuthorizedRequest(const std::string& method, const std::string& path,
                                               const Json::Value& body, const std::string& email,
                                               const std::string& secret) {
    // Without tokens nothing is sent to the path, and the caller sees status 0 with a null body.
    if (!ensureAccessToken(email, secret))
        return {};
    RegistrationResponse first = sendBearerRequest(method, path, body, email);
    // Only 401 points to an outdated token. Other answers, such as 403 or 500, go back to the
    // caller unchanged.
    if (first.status != Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED)
        return first;
    // The password grant is tried only if the refresh grant returns false. The answer to the
    // repeated request is final, even if it is another 401, so there is no endless renewal.
    if (requestRefreshGrant(email) || requestPasswordGrant(email))
        return sendBearerRequest(method, path, body, email);
    return first;
}

bool requestAccessToken(Poco::Net::HTMLForm& form, const std::string& email) {
    ServiceSettings settings;
    if (!readServiceSettings(settings))
        return false;
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, kTokenPath, Poco::Net::HTTPMessage::HTTP_1_0);
    request.set("Accept", kJsonMediaType);
    // Derives the header fields from the form's content, so all form fields must be set before
    // this call and it must come before sendRequest().
    form.prepareSubmit(request);
    addClientCredentials(request, settings);

    const auto session = openSession(settings);
    form.write(session->sendRequest(request));
    const RegistrationResponse reply = readRegistrationResponse(*session);
    if (reply.status != Poco::Net::HTTPResponse::HTTP_OK)
        return false;
    std::lock_guard<std::mutex> lock(tokenTableMutex);
    // Both tokens are replaced together and the stored password is left alone. A member that the
    // reply lacks is stored as an empty string, which ensureAccessToken() later takes for a
    // missing token.
    RegistrationCredentials& credentials = tokenTable[email];
    credentials.accessToken = textMember(reply.body, "access_token");
    credentials.refreshToken = textMember(reply.body, "refresh_token");
    return true;
}

// Takes the password from the table, so ensureAccessToken() must have stored it for the address
// beforehand.
bool requestPasswordGrant(const std::string& email) {
    Poco::Net::HTMLForm form;
    form.set("grant_type", "password");
    form.set("username", email);
    {
        // The block ends the lock before requestAccessToken(), which locks the same mutex; that
        // mutex is not recursive, so holding it here would deadlock.
        std::lock_guard<std::mutex> lock(tokenTableMutex);
        form.set("password", tokenTable[email].password);
    }
    return requestAccessToken(form, email);
}

bool requestRefreshGrant(const std::string& email) {
    Poco::Net::HTMLForm form;
    form.set("grant_type", "refresh_token");
    {
        std::lock_guard<std::mutex> lock(tokenTableMutex);
        form.set("refresh_token", tokenTable[email].refreshToken);
    }
    return requestAccessToken(form, email);
}

// True does not mean that the service still accepts the token: expiry is not checked here and
// shows only as a 401 on the request itself.
bool ensureAccessToken(const std::string& email, const std::string& secret) {
    if (email.empty() || secret.empty())
        return false;
    bool grantNeeded = false;
    {
        std::lock_guard<std::mutex> lock(tokenTableMutex);
        RegistrationCredentials& credentials = tokenTable[email];
        // One missing token is enough for a new grant: an access token without a refresh token
        // could not be renewed by the refresh grant.
        if (credentials.refreshToken.empty() || credentials.accessToken.empty()) {
            // Stored before the grant because requestPasswordGrant() reads it from the table. If
            // the grant fails, the tokens stay empty and the next call tries again with the secret
            // it is given.
            credentials.password = secret;
            grantNeeded = true;
        }
    }
    return grantNeeded ? requestPasswordGrant(email) : true;
}

RegistrationResponse requestEmailRegistration(const std::string& email) {
    Json::Value body(Json::objectValue);
    body["email"] = email;
    return sendClientAuthorizedRequest(Poco::Net::HTTPRequest::HTTP_POST, "/registration", body);
}

RegistrationResponse requestEmailVerification(const std::string& email, const std::string& token) {
    Json::Value body(Json::objectValue);
    body["email"] = email;
    body["token"] = token;
    return sendClientAuthorizedRequest(Poco::Net::HTTPRequest::HTTP_POST, "/registration/verify", body);
}

// Needs the user's own token, unlike the two registration calls above, and wraps the statistics in
// a "stats" member.
RegistrationResponse requestStatsUpload(const std::string& email, const std::string& secret, const Json::Value& stats) {
    Json::Value body(Json::objectValue);
    body["stats"] = stats;
    return sendUserAuthorizedRequest(Poco::Net::HTTPRequest::HTTP_POST, "/stats", body, email, secret);
}

} // namespace zarv
