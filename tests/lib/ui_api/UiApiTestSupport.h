#pragma once

// Shared by the UI API tests (header only: every .cpp of this folder is a
// test program of its own).

#include "StorageServiceDouble.h"
#include "TraceCapture.h"
#include "UiApiClient.h"
#include "WaitUntil.h"
#include "XdgEnvironment.h"
#include "network/NetworkSubsystem.h"
#include "ui_api/TerminationHandler.h"
#include "ui_api/UIAPISubSystem.h"
#include "ui_api/dispatch/SessionManager.h"
#include "ui_api/dispatch/SessionRequestHandler.h"
#include "utils/Identifiers.h"
#include "utils/RegistrySettings.h"

#include <Poco/AutoPtr.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Util/Application.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarv::test {

using Member = std::function<void(HTTPServerRequest&, HTTPServerResponse&)>;

// A handler whose one route runs a function given by the test.
class FunctionHandler : public ui_api::BaseRequestHandler {
public:
    FunctionHandler(std::vector<std::string> segments, Member member, RouteAccess access)
        : ui_api::BaseRequestHandler(std::move(segments)), member_(std::move(member)), access_(access) {}

    std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest&) override {
        return HandlerMethod{member_, access_};
    }

private:
    Member member_;
    RouteAccess access_;
};

// A factory registration for /vrapi/test/<name> (any method) running member.
inline ui_api::UIRequestHandlerFactory::Registration testRoute(const std::string& name, Member member,
                                                              RouteAccess access = RouteAccess::open) {
    return {UriElements("", {"vrapi", "test", name}),
            [member, access](const HTTPServerRequest&, const std::vector<std::string>& segments) {
                return new FunctionHandler(segments, member, access);
            }};
}

class UiApiApplication : public Poco::Util::Application {
public:
    explicit UiApiApplication(std::vector<ui_api::UIRequestHandlerFactory::Registration> routes) {
        addSubsystem(new network::backup::NetworkSubsystem);
        api = new UIAPISubSystem(std::move(routes));
        addSubsystem(api);
    }
    UIAPISubSystem* api;

protected:
    int main(const std::vector<std::string>&) override { return EXIT_OK; }
};

// The text of one request to 127.0.0.1:port; "Content-Length" only with a body.
inline std::string requestText(std::uint16_t port, const std::string& method, const std::string& path,
                               const HeaderList& headers, const std::optional<std::string>& body, bool close = false) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    if (body)
        text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    if (close)
        text += "Connection: close\r\n";
    return text + "\r\n" + body.value_or("");
}

// A well-formed body of POST /vrapi/vaultrings.
inline std::string poolCreationBody() {
    return R"({"vaultring": {"name": "Office", "password": "p", "passphrase": "q"},)"
           R"( "useraccount": {"name": "n@example.org", "password": "user password", "displayName": "N", "recoveryData": []}})";
}

inline VRIdentifier randomIdentity() {
    return VRIdentifier(VaultRingID(createRandomUuidString()), UserID(createRandomUuidString()),
                        MachineID(createRandomUuidString()));
}

// Fresh folders and hives, a storage-service double, and the UI API
// subsystem in a test application, started by start(); termination
// requests are counted instead of ending the test.
class UiApiTest : public ::testing::Test {
protected:
    UiApiTest() {
        static const bool sslReady = [] {
            Poco::Net::initializeSSL();
            return true;
        }();
        (void)sslReady;
        previousTermination = ui_api::setTerminationRequest([this] { ++terminations; });
        EXPECT_TRUE(setMachineRegistryString("machineGUID", createRandomUuidString()));
    }

    ~UiApiTest() override {
        if (application)
            application->api->uninitialize();
        ui_api::setTerminationRequest(previousTermination);
    }

    // Starts the server with the test routes; the client follows "portNumber".
    // A running server of an earlier start is stopped first.
    void start(std::vector<ui_api::UIRequestHandlerFactory::Registration> routes = {}) {
        if (application) {
            application->api->uninitialize();
            application = nullptr;
        }
        application = new UiApiApplication(std::move(routes));
        trace.attach(); // the application replaced the channels of every logger
        application->api->initialize(*application);
        client = UiApiClient();
    }

    std::string login() { return ui_api::getSessionManager()->addSession(randomIdentity()); }

    static Json::Value parse(const std::string& text) {
        Json::Value value;
        Json::Reader().parse(text, value);
        return value;
    }

    TraceCapture trace;
    XdgEnvironment environment;
    StorageServiceDouble service;
    Poco::AutoPtr<UiApiApplication> application;
    UiApiClient client{0, false};
    std::atomic<int> terminations{0};
    std::function<void()> previousTermination;
};

} // namespace zarv::test
