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
