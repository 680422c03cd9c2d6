/*
 * Serves read-only lists of files from the catalog as JSON. Two of the routes ask a
 * LocalFileQueryStore directly and send the entries with sendFiles, while the third takes a
 * checked query from the URI and sends one page with sendFilePage. The reply code is shared
 * through FileListReplies, so the methods here mainly choose the query and report a store failure
 * as DBErrorException.
 */
#include "ui_api/handlers/FileInfoHandler.h"

#include "datastore/Exceptions.h"
#include "ui_api/handlers/FileListReplies.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* FileInfoHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    if (!equalsIgnoringAsciiCase(request.getMethod(), "GET"))
        return nullptr;
    return new FileInfoHandler(segments);
}

void FileInfoHandler::buildRoutes(RouteTable<FileInfoHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "fileinfo"), &FileInfoHandler::getFileInfos, RouteAccess::session);
    // The GUID element is segment 2 of the path, counted from 0 at "vrapi"; getFileInfo reads it
    // by that index.
    routes.add(UriElements("GET", "vrapi", "fileinfo", "GUID"), &FileInfoHandler::getFileInfo, RouteAccess::session);
    routes.add(UriElements("GET", "vrapi", "localfiles"), &FileInfoHandler::getLocalFiles, RouteAccess::session);
}

std::optional<HandlerMethod> FileInfoHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

void FileInfoHandler::getFileInfos(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::LocalFileQueryStore store(&session);
    data::LocalFileQueryStore::LocalFileList files;
    if (!store.getFilesMatchingRules(files))
        throw DBErrorException(store);
    sendFiles(files, response);
}

// The reply is an array although the path names one entry: it lists what the store returns as that
// entry's children.
void FileInfoHandler::getFileInfo(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    data::LocalFileQueryStore store(&session);
    data::LocalFileQueryStore::LocalFileList files;
    if (!store.getBackedUpOrSkippedChildren(segments().at(2), files))
        throw DBErrorException(store);
    sendFiles(files, response);
}

// The query is checked before the catalog is opened.
void FileInfoHandler::getLocalFiles(HTTPServerRequest& request, HTTPServerResponse& response) {
    const auto query = checkedFileQuery(request);
    Poco::Data::Session session = getRequestSession(request);
    // The empty GUID leaves the page unrestricted by plan.
    sendFilePage(session, query, "", response);
}

} // namespace zarv::ui_api
