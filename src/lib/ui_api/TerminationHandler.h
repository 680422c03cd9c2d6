#pragma once

#include <Poco/Net/HTTPRequestHandler.h>

#include <functional>

namespace zarv::ui_api {

// "/shutdown": with a held session token, answers 200 at once, then stops
// the storage service and asks the agent to terminate.
class TerminationHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// What a granted shutdown calls to end the application; the framework's
// terminate unless replaced (tests). Returns the previous function.
std::function<void()> setTerminationRequest(std::function<void()> request);

} // namespace zarv::ui_api
