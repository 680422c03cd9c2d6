#include "ui_api/handlers/FileInfoHandler.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* FileInfoHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    if (!equalsIgnoringAsciiCase(request.getMethod(), "GET"))
        return nullptr;
    return new FileInfoHandler(segments);
}

void FileInfoHandler::buildRoutes(RouteTable<FileInfoHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "fileinfo"), &FileInfoHandler::getFileInfos, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "fileinfo", "GUID"), &FileInfoHandler::getFileInfo, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "localfiles"), &FileInfoHandler::getLocalFiles, RouteAccess::session);
}

std::optional<HandlerMethod> FileInfoHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void FileInfoHandler::getFileInfos(HTTPServerRequest&, HTTPServerResponse&) {}

void FileInfoHandler::getFileInfo(HTTPServerRequest&, HTTPServerResponse&) {}

void FileInfoHandler::getLocalFiles(HTTPServerRequest&, HTTPServerResponse&) {}

} // namespace zarv::ui_api
