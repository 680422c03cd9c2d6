/*
 * Runs the registration client against an HTTPS double of the service and checks both what was
 * sent and what the caller gets back. Most tests first register a fresh address to get its mailed
 * token, which then serves as the password of an OAuth password grant. The access token from that
 * grant goes out with each stats upload, and the refresh token renews it after a 401. Tokens are
 * held per address between calls, so the order of uploads within a test decides which grant is
 * expected.
 */
#include "RegistrationTestSupport.h"
#include "XdgEnvironment.h"
#include "usermgmt/UserManager.h"
#include "usermgmt/registration/RegistrationClient.h"
#include "utils/RegistrySettings.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/SSLException.h>

#include <memory>
#include <sstream>

namespace zarv::test {
namespace {

// Parses a URL-encoded body such as "grant_type=password&username=a". Returning the base type
// copies just the name and value pairs out of the form.
Poco::Net::NameValueCollection formOf(const RegistrationRequest& request) {
    Poco::Net::HTMLForm form;
    std::istringstream in(request.body);
    form.read(in);
    return form;
}

// The file count makes each upload recognisable, so a test can tell which record the service
// stored.
Json::Value statsRecord(int files) {
    Json::Value record(Json::objectValue);
    record["files"] = files;
    return record;
}

class RegistrationClientTest : public ::testing::Test {
protected:
    // The fixture is constructed anew for each test; the static inside initializeTlsOnce keeps the
    // TLS set-up to one run per process.
    RegistrationClientTest() { initializeTlsOnce(); }

    // Registers the address with the double and returns the token it mailed.
    std::string registeredToken() {
        EXPECT_EQ(200, requestEmailRegistration(address).status);
        return service->verificationToken(address).value_or("");
    }

    // Token requests share one path, so the kind of grant has to be read from the form in the
    // body.
    std::size_t grantsOf(const std::string& type) const {
        std::size_t count = 0;
        for (const auto& request : service->requestsTo("/oauth/access_token"))
            count += formOf(request).get("grant_type", "") == type ? 1 : 0;
        return count;
    }

    // Members are destroyed in reverse order, so the log capture and the environment outlive the
    // service double.
    TraceCapture trace;
    XdgEnvironment environment;
    // Held by pointer so that a test can replace it with a double that shows another certificate.
    std::unique_ptr<RegistrationServiceDouble> service = std::make_unique<RegistrationServiceDouble>();
    const std::string address = freshAddress();
};

TEST_F(RegistrationClientTest, FirstUploadRunsThePasswordGrantThenSendsTheBearerToken) {
    const std::string token = registeredToken();
    ASSERT_FALSE(token.empty());
    const RegistrationResponse reply = requestStatsUpload(address, token, statsRecord(3));
    EXPECT_EQ(200, reply.status);

    const auto requests = service->requests();
    // One registration, one grant and one upload: the client gets its token on demand, without a
    // call of its own for it.
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ("/registration", requests[0].path);
    EXPECT_EQ("/oauth/access_token", requests[1].path);
    EXPECT_EQ("/stats", requests[2].path);

    // The Basic header identifies the client program, while the form fields name the user and pass
    // the mailed token as the password.
    EXPECT_EQ(basicCredentials(*service), requests[1].header("Authorization"));
    EXPECT_EQ("application/x-www-form-urlencoded", requests[1].header("Content-Type"));
    const Poco::Net::NameValueCollection form = formOf(requests[1]);
    EXPECT_EQ("password", form.get("grant_type", ""));
    EXPECT_EQ(address, form.get("username", ""));
    EXPECT_EQ(token, form.get("password", ""));

    ASSERT_EQ(1u, service->issuedAccessTokens().size());
    EXPECT_EQ("Bearer " + service->issuedAccessTokens()[0], requests[2].header("Authorization"));
    ASSERT_EQ(1u, service->storedStats().size());
    EXPECT_EQ(statsRecord(3), service->storedStats()[0]);

    // The second upload uses the token held.
    EXPECT_EQ(200, requestStatsUpload(address, token, statsRecord(4)).status);
    // Still the one grant from the first upload.
    EXPECT_EQ(1u, service->requestsTo("/oauth/access_token").size());
    expectNoSecretsIn(trace, *service, {token});
}

TEST_F(RegistrationClientTest, EveryRequestIsHttp10OnItsOwnConnectionWithItsHeaders) {
    const std::string token = registeredToken();
    EXPECT_EQ(200, requestEmailVerification(address, token).status);
    EXPECT_EQ(200, requestStatsUpload(address, token, statsRecord(1)).status);

    const auto requests = service->requests();
    // Registration, verification, the grant that the first upload needs, and the upload itself.
    ASSERT_EQ(4u, requests.size());
    // As many connections as requests means that none was reused.
    EXPECT_EQ(requests.size(), service->connectionsAccepted());
    for (const auto& request : requests) {
        SCOPED_TRACE(request.path);
        EXPECT_EQ("POST", request.method);
        EXPECT_EQ("HTTP/1.0", request.version);
        EXPECT_EQ("application/json", request.header("Accept"));
        EXPECT_EQ(std::to_string(request.body.size()), request.header("Content-Length"));
        // The token request is the exception because its body is a form, not JSON.
        if (request.path != "/oauth/access_token") {
            EXPECT_EQ("application/json", request.header("Content-Type"));
        }
        // An upload carries the bearer token in this header instead of the client's credentials.
        if (request.path != "/stats") {
            EXPECT_EQ(basicCredentials(*service), request.header("Authorization"));
        }
    }
    // The bodies are compared as text, so tabs, line breaks and the final newline count too:
    // another JSON writer style would fail here even with equal content. Index 2 is left out,
    // being the form of the grant.
    EXPECT_EQ("{\n\t\"email\" : \"" + address + "\"\n}\n", requests[0].body);
    EXPECT_EQ("{\n\t\"email\" : \"" + address + "\",\n\t\"token\" : \"" + token + "\"\n}\n", requests[1].body);
    EXPECT_EQ("{\n\t\"stats\" : \n\t{\n\t\t\"files\" : 1\n\t}\n}\n", requests[3].body);
}

TEST_F(RegistrationClientTest, VerificationAnswersWithTheServicesStatus) {
    const std::string token = registeredToken();
    // The extra digit makes the token wrong. The correct one is still accepted afterwards, so a
    // failed attempt does not use it up.
    EXPECT_EQ(400, requestEmailVerification(address, token + "0").status);
    EXPECT_EQ(200, requestEmailVerification(address, token).status);
}

TEST_F(RegistrationClientTest, A401IsFollowedByOneRefreshGrantAndOneResend) {
    const std::string token = registeredToken();
    ASSERT_EQ(200, requestStatsUpload(address, token, statsRecord(1)).status);
    // Read before the tokens are revoked, so it is the one from the first grant that the refresh
    // must present.
    const std::string refreshToken = service->issuedRefreshTokens().at(0);

    service->revokeAccessTokens();
    const std::size_t before = service->requests().size();
    EXPECT_EQ(200, requestStatsUpload(address, token, statsRecord(2)).status);
    auto requests = service->requests();
    // The upload refused with 401, the refresh grant, and the same upload again with the second
    // access token.
    ASSERT_EQ(before + 3, requests.size());
    EXPECT_EQ("/stats", requests[before].path);
    EXPECT_EQ("/oauth/access_token", requests[before + 1].path);
    EXPECT_EQ("refresh_token", formOf(requests[before + 1]).get("grant_type", ""));
    EXPECT_EQ(refreshToken, formOf(requests[before + 1]).get("refresh_token", ""));
    EXPECT_EQ("Bearer " + service->issuedAccessTokens().at(1), requests[before + 2].header("Authorization"));

    // A second 401 goes back to the caller.
    service->scriptReply("/stats", 401);
    // One scripted 401 for the first send and one for the resend; with a single one the resend
    // would succeed. The grant in between is answered normally.
    service->scriptReply("/stats", 401);
    const std::size_t second = service->requests().size();
    EXPECT_EQ(401, requestStatsUpload(address, token, statsRecord(3)).status);
    requests = service->requests();
    ASSERT_EQ(second + 3, requests.size());
    EXPECT_EQ("/stats", requests[second].path);
    EXPECT_EQ("/oauth/access_token", requests[second + 1].path);
    EXPECT_EQ("/stats", requests[second + 2].path);
    // One refresh for each of the two uploads that met a 401; the second 401 in a row started no
    // further one.
    EXPECT_EQ(2u, grantsOf("refresh_token"));
    expectNoSecretsIn(trace, *service, {token});
}

TEST_F(RegistrationClientTest, ARefusedRefreshGrantFallsBackToThePasswordGrant) {
    const std::string token = registeredToken();
    ASSERT_EQ(200, requestStatsUpload(address, token, statsRecord(1)).status);
    service->revokeAccessTokens();
    service->refuseRefreshGrants(true);

    // A later secret is not stored while tokens are held: the stored one is used.
    EXPECT_EQ(200, requestStatsUpload(address, "another secret", statsRecord(2)).status);
    EXPECT_EQ(1u, grantsOf("refresh_token"));
    const auto grants = service->requestsTo("/oauth/access_token");
    // The first password grant, the refused refresh, and the password grant that follows it.
    ASSERT_EQ(3u, grants.size());
    EXPECT_EQ("password", formOf(grants[2]).get("grant_type", ""));
    EXPECT_EQ(token, formOf(grants[2]).get("password", ""));
    // Both uploads arrived in the end, so the caller saw nothing of the refused refresh.
    EXPECT_EQ(2u, service->storedStats().size());
}

TEST_F(RegistrationClientTest, NoSecretOrAddressSendsNothing) {
    const std::string token = registeredToken();
    const std::size_t before = service->requests().size();
    // Status 0 stands for "no request made". No upload has run for this address yet, so no held
    // token could take the place of the missing secret.
    EXPECT_EQ(0, requestStatsUpload(address, "", statsRecord(1)).status);
    EXPECT_EQ(0, requestStatsUpload("", token, statsRecord(1)).status);
    EXPECT_TRUE(requestStatsUpload(address, "", statsRecord(1)).body.isNull());
    EXPECT_EQ(before, service->requests().size());
}

TEST_F(RegistrationClientTest, AReplyThatIsNoJsonIsLoggedAndItsStatusCounts) {
    struct Case {
        std::string path;
        std::string body;
    };
    // An empty body and an HTML page: neither parses, yet both calls report the 200 of the HTTP
    // reply and a null body.
    for (const Case& c : {Case{"/registration", ""}, Case{"/registration/verify", "<html>ok</html>"}}) {
        SCOPED_TRACE(c.path);
        service->scriptReply(c.path, 200, c.body);
        // The log keeps growing over the loop, so the count is taken before each call and compared
        // with one more.
        const std::size_t logged = trace.countStartingWith("Error parsing JSON: ");
        const RegistrationResponse reply = c.path == "/registration" ? requestEmailRegistration(address)
                                                                     : requestEmailVerification(address, "x");
        EXPECT_EQ(200, reply.status);
        EXPECT_TRUE(reply.body.isNull());
        EXPECT_EQ(logged + 1, trace.countStartingWith("Error parsing JSON: "));
    }
}

TEST_F(RegistrationClientTest, WithoutHostOrClientCredentialsNothingIsSent) {
    for (const std::string& missing :
         {kRegistrationHostValue, kRegistrationClientIDValue, kRegistrationClientSecretValue}) {
        SCOPED_TRACE(missing);
        // Replaces the fixture's settings for one round. The test relies on it starting without
        // any, so that the one value left out is really absent.
        XdgEnvironment unconfigured;
        for (const std::string& name : {kRegistrationHostValue, kRegistrationClientIDValue,
                                        kRegistrationClientSecretValue})
            if (name != missing) {
                // The text does not matter, since the value only has to be present.
                ASSERT_TRUE(setMachineRegistryString(name, "localhost"));
            }
        // The double's real port is set, so that a request sent by mistake would reach it and show
        // up in the checks below.
        ASSERT_TRUE(setMachineRegistryWord(kRegistrationPortValue, service->port()));
        const std::size_t logged = trace.count("registration service not configured");
        EXPECT_EQ(0, requestEmailRegistration(address).status);
        EXPECT_EQ(0, requestEmailVerification(address, "token").status);
        EXPECT_EQ(0, requestStatsUpload(address, "token", statsRecord(1)).status);
        EXPECT_TRUE(requestEmailRegistration(address).body.isNull());
        // At least one line for each kind of call; the lower bound leaves room for the repeated
        // registration call just before.
        EXPECT_LE(logged + 3, trace.count("registration service not configured"));
        EXPECT_TRUE(service->requests().empty());
        EXPECT_EQ(0u, service->connectionsAccepted());
    }
}

TEST_F(RegistrationClientTest, OnlyTheServicesOwnCertificateIsAccepted) {
    using Certificate = RegistrationServiceDouble::Certificate;
    for (const Certificate certificate : {Certificate::Untrusted, Certificate::OtherHost}) {
        SCOPED_TRACE(static_cast<int>(certificate));
        service = std::make_unique<RegistrationServiceDouble>(certificate);
        // The client functions let the TLS failure through as an exception instead of turning it
        // into a status.
        EXPECT_THROW(requestEmailRegistration(address), Poco::Net::SSLException);
        // A new address holds no tokens, so this upload has to begin with a grant, and that
        // connection must fail as well.
        EXPECT_THROW(requestStatsUpload(freshAddress(), "token", statsRecord(1)), Poco::Net::SSLException);

        UserManager manager{VaultRingID(createRandomUuidString())};
        const std::size_t lines = trace.lines().size();
        // The manager turns the same exception into false and one log line.
        EXPECT_FALSE(manager.createEmailRegistration(address));
        EXPECT_EQ(lines + 1, trace.lines().size()); // the exception, not a status line
        // The handshake fails before any HTTP is sent, so no address or secret has left the
        // client.
        EXPECT_TRUE(service->requests().empty());
    }
}

TEST_F(RegistrationClientTest, CreateEmailRegistrationIsTrueOnlyFor200) {
    UserManager manager{VaultRingID(createRandomUuidString())};
    EXPECT_TRUE(manager.createEmailRegistration(address));
    // The reply is scripted after the successful call, so it applies to the second one only.
    service->scriptReply("/registration", 500);
    EXPECT_FALSE(manager.createEmailRegistration(address));
    EXPECT_TRUE(trace.hasLine("Unable to create email registration."));
}

} // namespace
} // namespace zarv::test
