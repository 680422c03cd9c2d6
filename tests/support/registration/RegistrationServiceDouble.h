#pragma once

#include "HttpRecords.h"
#include "TestCertificates.h"

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarv::test {

// One request as the double received it, its body whole.
using RegistrationRequest = RecordedRequest;

// Stand-in for the remote registration service: a real HTTPS server on
// 127.0.0.1 (port 0) that answers as the service would and logs every
// request. At start it writes the client's five machine-wide settings into the
// hive of the current XDG folders ("localhost", its port, its client id and
// secret, the test CA's PEM file).
//
//   POST /registration         {"email"}           200; keeps a fresh verification token for the address
//   POST /registration/verify  {"email", "token"}  200 when the token is the address's, else 400
//   POST /oauth/access_token   password grant (username, password = the address's token) or
//                              refresh grant: 200 {"access_token", "refresh_token"}, fresh each
//                              time; anything else 401
//   POST /stats                {"stats"}           200 (record kept) for a live bearer token, else 401
// Every route but "/stats" wants the Basic client credentials (401 when wrong).
class RegistrationServiceDouble {
public:
    using Certificate = TestCertificate;

    explicit RegistrationServiceDouble(Certificate certificate = Certificate::Trusted);
    ~RegistrationServiceDouble();
    RegistrationServiceDouble(const RegistrationServiceDouble&) = delete;
    RegistrationServiceDouble& operator=(const RegistrationServiceDouble&) = delete;

    std::uint16_t port() const;
    const std::string& clientID() const;
    const std::string& clientSecret() const;
    const std::string& caFile() const;
    // Writes the five settings (also done at start).
    void publish() const;

    std::vector<RegistrationRequest> requests() const;
    // Connections accepted since start (TLS handshakes that failed included).
    std::size_t connectionsAccepted() const;
    std::vector<RegistrationRequest> requestsTo(const std::string& path) const;
    // The token the e-mail to this address would carry.
    std::optional<std::string> verificationToken(const std::string& email) const;
    // Every token issued so far, in order.
    std::vector<std::string> issuedAccessTokens() const;
    std::vector<std::string> issuedRefreshTokens() const;
    std::vector<Json::Value> storedStats() const;

    // Faults.
    // The next request to the path gets this reply instead of the double's own.
    void scriptReply(const std::string& path, int status, const std::string& body = "{}");
    // Every access token issued so far is refused from now on.
    void revokeAccessTokens();
    void refuseRefreshGrants(bool refuse);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace zarv::test
