#pragma once

#include "ui_api/dispatch/SessionRequestHandler.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <string>
#include <vector>

namespace zarv::ui_api {

class FileTypes : public BaseRequestHandler {
public:
    using BaseRequestHandler::BaseRequestHandler;

    // A handler for the method GET only; none (the server answers 501) for any other.
    static Poco::Net::HTTPRequestHandler* create(const HTTPServerRequest& request, const std::vector<std::string>& segments);
    std::optional<HandlerMethod> findHandlerMethod(const HTTPServerRequest& request) override;

    void getFileTypes(HTTPServerRequest& request, HTTPServerResponse& response);
};

} // namespace zarv::ui_api
