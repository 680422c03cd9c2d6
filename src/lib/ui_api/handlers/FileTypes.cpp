/*
 * Answers GET requests with the list of known file types as JSON. There is no route table here:
 * create turns away other methods, and findHandlerMethod returns getFileTypes for whatever is
 * left, with session access required.
 */
#include "ui_api/handlers/FileTypes.h"

#include "datastore/Exceptions.h"
#include "datastore/FileTypeStore.h"
#include "ui_api/documents/CatalogJson.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* FileTypes::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    if (!equalsIgnoringAsciiCase(request.getMethod(), "GET"))
        return nullptr;
    return new FileTypes(segments);
}

// The lambda holds this handler's pointer, so the returned HandlerMethod must not be called after
// the handler is gone.
std::optional<HandlerMethod> FileTypes::findHandlerMethod(const HTTPServerRequest&) {
    // Every request that reaches this class is a file-type list request.
    return HandlerMethod{[this](HTTPServerRequest& request, HTTPServerResponse& response) { getFileTypes(request, response); },
                         RouteAccess::session};
}

void FileTypes::getFileTypes(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::FileTypeStore store(&session);
    std::vector<data::FileType> types;
    if (!store.getFileTypes(types))
        throw DBErrorException(store);
    Json::Value reply;
    json::toJson(types, reply);
    sendOkJson(response, reply);
}

} // namespace zarv::ui_api
