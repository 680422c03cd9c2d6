#pragma once

// Shared by the tests that talk to the registration-service double (header
// only: every .cpp of these folders is a test program of its own).

#include "RegistrationServiceDouble.h"
#include "TraceCapture.h"
#include "utils/Identifiers.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Net/NetSSL.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zarv::test {

inline void initializeTlsOnce() {
    static const bool ready = [] {
        Poco::Net::initializeSSL();
        return true;
    }();
    (void)ready;
}

// A fresh address per test: the token table lives as long as the process.
inline std::string freshAddress() {
    return "user-" + createRandomUuidString() + "@example.org";
}

inline std::string basicCredentials(const RegistrationServiceDouble& service) {
    std::ostringstream text;
    Poco::Base64Encoder encoder(text);
    encoder.rdbuf()->setLineLength(0);
    encoder << service.clientID() << ":" << service.clientSecret();
    encoder.close();
    return "Basic " + text.str();
}

// No token, client secret or Authorization value in the trace log (nor any of
// the other secrets given).
inline void expectNoSecretsIn(const TraceCapture& trace, const RegistrationServiceDouble& service,
                              std::vector<std::string> secrets = {}) {
    secrets.push_back(service.clientSecret());
    secrets.push_back(basicCredentials(service));
    for (const auto& token : service.issuedAccessTokens())
        secrets.push_back(token);
    for (const auto& token : service.issuedRefreshTokens())
        secrets.push_back(token);
    for (const auto& request : service.requests()) {
        const std::string authorization = request.header("Authorization");
        if (!authorization.empty())
            secrets.push_back(authorization);
    }
    for (const auto& line : trace.lines())
        for (const auto& secret : secrets)
            EXPECT_EQ(std::string::npos, line.find(secret)) << "secret in the trace log: " << line;
}

} // namespace zarv::test
