#include "UiApiClient.h"
#include "HeaderLookup.h"

#include "utils/RegistrySettings.h"

#include <Poco/Net/AcceptCertificateHandler.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

#include <memory>

namespace zarv::test {

Poco::Net::Context::Ptr acceptingClientContext() {
    Poco::Net::Context::Params params;
    // A self-signed certificate has no authority to check it against, so verification is off and
    // the default authorities are not loaded.
    params.verificationMode = Poco::Net::Context::VERIFY_NONE;
    params.loadDefaultCAs = false;
    return new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
}

bool UiApiReply::hasHeader(const std::string& name) const { return findHeader(headers, name) != nullptr; }

std::string UiApiReply::header(const std::string& name) const { return headerValue(headers, name); }

UiApiClient::UiApiClient() {
    getUserPortNumber(port_);
    // Starts at 1, so plain HTTP stands if the call below writes nothing; only a 0 selects HTTPS.
    std::uint16_t scheme = 1;
    getUserRegistryWord("UseHTTP", scheme);
    https_ = scheme == 0;
}

UiApiClient::UiApiClient(std::uint16_t port, bool https) : port_(port), https_(https) {}

UiApiReply UiApiClient::request(const std::string& method, const std::string& path, const HeaderList& headers,
                                const std::string& body) const {
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (https_)
        session = std::make_unique<Poco::Net::HTTPSClientSession>("127.0.0.1", port_, acceptingClientContext());
    else
        session = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", port_);
    session->setTimeout(Poco::Timespan(60, 0));
    Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    // add() keeps repeated names, so a test can send the same header twice; set() would replace
    // the first.
    for (const auto& [name, value] : headers)
        request.add(name, value);
    // A POST or PUT with an empty body still announces a length of 0; a GET without a body carries
    // no length.
    if (!body.empty() || method == "POST" || method == "PUT")
        request.setContentLength(static_cast<std::streamsize>(body.size()));
    session->sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& stream = session->receiveResponse(response);
    UiApiReply reply;
    reply.status = response.getStatus();
    for (const auto& header : response)
        reply.headers.emplace_back(header.first, header.second);
    // The stream belongs to the session, so the body has to be copied out before the session ends
    // with this call.
    Poco::StreamCopier::copyToString(stream, reply.body);
    return reply;
}

// Always a plain connection, even when https_ is set.
std::string UiApiClient::sendRaw(const std::string& requestText) const {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port_));
    socket.setReceiveTimeout(Poco::Timespan(30, 0));
    socket.sendBytes(requestText.data(), static_cast<int>(requestText.size()));
    std::string received;
    char buffer[4096];
    for (;;) {
        int count = 0;
        // A silence of 30 seconds ends the loop just as a close does, and what arrived before it
        // is returned. Other exceptions reach the caller.
        try {
            count = socket.receiveBytes(buffer, sizeof buffer);
        } catch (const Poco::TimeoutException&) {
            break;
        }
        if (count <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    return received;
}

std::string createUser(const UiApiClient& client, const std::string& pool, const std::string& vaultringPassword,
                       const NewUser& user) {
    Json::Value account(Json::objectValue);
    account["name"] = user.email;
    account["password"] = user.password;
    account["displayName"] = user.displayName;
    // Set to an array up front, so a user without recovery answers sends an empty list and not a
    // missing field.
    account["recoveryData"] = Json::Value(Json::arrayValue);
    for (const auto& [index, answer] : user.recoveryAnswers) {
        Json::Value entry(Json::objectValue);
        entry["index"] = index;
        entry["answer"] = answer;
        account["recoveryData"].append(entry);
    }
    Json::Value body(Json::objectValue);
    body["vaultringpassword"] = vaultringPassword;
    body["useraccount"] = account;
    const UiApiReply reply = client.request("POST", "/vrapi/vaultrings/" + pool + "/user", {jsonContent()},
                                            Json::FastWriter().write(body));
    // EXPECT lets the function go on after a failure, so the header is returned whatever the
    // status was.
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(reply.hasHeader("X-VR-Auth"));
    return reply.header("X-VR-Auth");
}

} // namespace zarv::test
