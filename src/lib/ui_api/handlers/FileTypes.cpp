#include "ui_api/handlers/FileTypes.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* FileTypes::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    if (!equalsIgnoringAsciiCase(request.getMethod(), "GET"))
        return nullptr;
    return new FileTypes(segments);
}

std::optional<HandlerMethod> FileTypes::findHandlerMethod(const HTTPServerRequest&) {
    // Every request that reaches this class is a file-type list request.
    return HandlerMethod{[this](HTTPServerRequest& request, HTTPServerResponse& response) { getFileTypes(request, response); },
                         RouteAccess::session};
}

void FileTypes::getFileTypes(HTTPServerRequest&, HTTPServerResponse&) {}

} // namespace zarv::ui_api
