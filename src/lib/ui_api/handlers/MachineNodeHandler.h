#pragma once

#include "ui_api/dispatch/SessionRequestHandler.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>
#include <vector>

namespace zarv::ui_api {

class MachineNodeHandler : public BaseRequestHandler {
public:
    using BaseRequestHandler::BaseRequestHandler;

    static Poco::Net::HTTPRequestHandler* create(const HTTPServerRequest& request, const std::vector<std::string>& segments);
    static void buildRoutes(RouteTable<MachineNodeHandler>& routes);
    std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest& request) override;

    void passThruRequest(HTTPServerRequest& request, HTTPServerResponse& response);
    void postStorageNode(HTTPServerRequest& request, HTTPServerResponse& response);
    void postStorageNodeTest(HTTPServerRequest& request, HTTPServerResponse& response);
    void putStorageNode(HTTPServerRequest& request, HTTPServerResponse& response);
    void getLocalStorageNode(HTTPServerRequest& request, HTTPServerResponse& response);

private:
    // Relays the request to "/" + the first two segments + "/" + the ids, then
    // the segments from the third on (or the given tail in their place).
    void relay(HTTPServerRequest& request, HTTPServerResponse& response, bool withUser,
               const std::string* tail = nullptr);
};

} // namespace zarv::ui_api
