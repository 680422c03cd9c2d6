#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace Poco::Net {
class HTMLForm;
class HTTPClientSession;
}

namespace zarv {

// Client of the remote registration service: e-mail registration and
// verification with the program's client credentials, and statistics uploads
// as the user with an access token from the service's token endpoint.
//
// Every request is a POST over HTTP/1.0 on a new HTTPS connection that
// verifies the service's certificate and host name (system CAs plus
// "registrationCAFile"). Network and TLS failures throw the POCO exception.
// Tokens, the client secret and Authorization values are never logged.

// Machine-wide settings under the product key.
extern const std::string kRegistrationHostValue;         // "registrationHost"
extern const std::string kRegistrationPortValue;         // "registrationPort" (absent: 443)
extern const std::string kRegistrationClientIDValue;     // "registrationClientID"
extern const std::string kRegistrationClientSecretValue; // "registrationClientSecret"
extern const std::string kRegistrationCAFileValue;       // "registrationCAFile"

struct RegistrationResponse {
    std::int32_t status = 0; // the reply's HTTP status; 0 when nothing was sent
    Json::Value body;        // null when absent or not JSON
};

// What the token table keeps per e-mail address.
struct RegistrationCredentials {
    std::string password; // the user's verification token
    std::string accessToken;
    std::string refreshToken;
};

RegistrationResponse requestEmailRegistration(const std::string& email);
RegistrationResponse requestEmailVerification(const std::string& email, const std::string& token);
RegistrationResponse requestStatsUpload(const std::string& email, const std::string& secret, const Json::Value& stats);

// Status 0 and a null body, sending nothing, when the service is not configured.
RegistrationResponse sendClientAuthorizedRequest(const std::string& method, const std::string& path,
                                                 const Json::Value& body);
RegistrationResponse sendBearerRequest(const std::string& method, const std::string& path, const Json::Value& body,
                                       const std::string& email);
// Gets a token first when none is held; on 401 renews it once (refresh grant,
// else password grant) and sends once more.
RegistrationResponse sendUserAuthorizedRequest(const std::string& method, const std::string& path,
                                               const Json::Value& body, const std::string& email,
                                               const std::string& secret);
RegistrationResponse readRegistrationResponse(Poco::Net::HTTPClientSession& session);

// True when the token endpoint answered 200 and the tokens were stored.
bool requestAccessToken(Poco::Net::HTMLForm& form, const std::string& email);
bool requestPasswordGrant(const std::string& email);
bool requestRefreshGrant(const std::string& email);
// True when tokens are held for the address or a password grant got them.
// The secret is kept for the address only while a token is missing.
bool ensureAccessToken(const std::string& email, const std::string& secret);

} // namespace zarv
