/*
 * Lists the stored versions of a local file and changes the status, state or label of one version.
 * The three changes share one path: readVersionOfFile checks the ids in the URL, readBody fetches
 * the member the route needs, and a StoredFileVersionStore on the same session writes it. Path
 * checks come before the body is read, so a wrong file or version is reported ahead of a bad body.
 * Refusals travel as exceptions, and sendOk is reached only after the store reports success.
 */
#include "ui_api/handlers/StoredFileVersionHandler.h"

#include "datastore/Exceptions.h"
#include "datastore/FileInfoStore.h"
#include "ui_api/dispatch/NumberText.h"
#include "ui_api/handlers/FileListReplies.h"
#include "ui_api/json/JsonReading.h"

namespace zarv::ui_api {

Poco::Net::HTTPRequestHandler* StoredFileVersionHandler::create(const HTTPServerRequest& request, const std::vector<std::string>& segments) {
    (void)request;
    return new StoredFileVersionHandler(segments);
}

void StoredFileVersionHandler::buildRoutes(RouteTable<StoredFileVersionHandler>& routes) {
    routes.add(UriElements("GET", "vrapi", "localfiles", "GUID", "storedfileversions"), &StoredFileVersionHandler::getStoredFileVersions, RouteAccess::session);
    // In vrapi/localfiles/F/storedfileversions/17/status the file F is element 2 and the version
    // id 17 is element 4; readVersionOfFile depends on these positions.
    routes.add(UriElements("POST", "vrapi", "localfiles", "GUID", "storedfileversions", "", "status"), &StoredFileVersionHandler::postStoredFileVersionStatus, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "localfiles", "GUID", "storedfileversions", "", "state"), &StoredFileVersionHandler::postStoredFileVersionState, RouteAccess::session);
    routes.add(UriElements("POST", "vrapi", "localfiles", "GUID", "storedfileversions", "", "label"), &StoredFileVersionHandler::postStoredFileVersionLabel, RouteAccess::session);
}

std::optional<HandlerMethod> StoredFileVersionHandler::findHandlerMethod(const HTTPServerRequest& request) {
    return findIn(*this, request);
}

namespace {

// No such file, or a database error: DBErrorException with the store's error (empty for a missing file).
data::FileInfo readFile(Poco::Data::Session& session, const std::string& fileInfoGUID) {
    // Reached for a missing file as well as for a failed query, because getFileInfo returns false
    // for both.
    data::FileInfoStore files(&session);
    data::FileInfo file;
    if (!files.getFileInfo(fileInfoGUID, file))
        throw DBErrorException(files);
    return file;
}

Json::Value readBody(HTTPServerRequest& request, const char* key) {
    Json::Value body;
    BaseRequestHandler::readJsonBody(request, body);
    json::requirePresent(body, key);
    return body;
}

// Null as the empty text, booleans as "false" and "true", a text as it is.
std::string readLabel(const Json::Value& body) {
    // The body is const, so indexing it cannot add a member; an absent label would read as null.
    const Json::Value& label = body["label"];
    if (!label.isNull() && !label.isBool() && !label.isString())
        throw json::JsonConversionException("invalid label");
    return json::readText(body, "label");
}

} // namespace

void StoredFileVersionHandler::getStoredFileVersions(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    // Reading the file first makes an unknown GUID an error instead of an empty version list.
    const data::FileInfo file = readFile(session, segments().at(2));
    sendStoredVersions(session, file.fileInfoGUID, response);
}

data::StoredFileVersion StoredFileVersionHandler::readVersionOfFile(Poco::Data::Session& session) {
    const std::string& fileInfoGUID = segments().at(2);
    const std::string& versionText = segments().at(4);
    readFile(session, fileInfoGUID);
    // Converted after the file check, so a path with both an unknown file and a bad id is answered
    // for the file.
    const auto id = castNumber<std::int32_t>(versionText);
    data::StoredFileVersionStore store(&session);
    data::StoredFileVersion version;
    // True means only that the query ran: an id without a row also returns true and leaves the
    // record's GUID empty, which the next test catches.
    if (!store.getVersionByID(id, version))
        throw DBErrorException(store);
    if (version.fileInfoGUID.empty()) // no such row
        throw InvalidEntityException(versionText);
    // Version ids are looked up without the file, so version 17 of file B would also be found
    // under the path of file A. That request is refused with A's GUID, while a missing row is
    // refused with "17".
    if (version.fileInfoGUID != fileInfoGUID)
        throw InvalidEntityException(fileInfoGUID);
    return version;
}

void StoredFileVersionHandler::postStoredFileVersionStatus(HTTPServerRequest& request, HTTPServerResponse& response) {
    VRIdentifier identity;
    // setStatus takes the user's identity besides the version, so this change needs both from the
    // request; state and label need just the session.
    Poco::Data::Session session = getRequestSessionAndIdentity(request, identity);
    const data::StoredFileVersion version = readVersionOfFile(session);
    // The temporary body lives until the end of this statement, long enough for the number to be
    // copied out of it.
    const std::int32_t status = json::readInt32(readBody(request, "status"), "status");
    data::StoredFileVersionStore store(&session);
    if (!store.setStatus(identity, version, status))
        throw DBErrorException(store);
    sendOk(response);
}

void StoredFileVersionHandler::postStoredFileVersionState(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    const data::StoredFileVersion version = readVersionOfFile(session);
    const std::int32_t state = json::readInt32(readBody(request, "state"), "state");
    data::StoredFileVersionStore store(&session);
    if (!store.setState(version, state))
        throw DBErrorException(store);
    sendOk(response);
}

// A label that is a number, an array or an object is refused: "invalid label".
void StoredFileVersionHandler::postStoredFileVersionLabel(HTTPServerRequest& request, HTTPServerResponse& response) {
    Poco::Data::Session session = getRequestSession(request);
    const data::StoredFileVersion version = readVersionOfFile(session);
    const std::string label = readLabel(readBody(request, "label"));
    data::StoredFileVersionStore store(&session);
    if (!store.setLabel(version, label))
        throw DBErrorException(store);
    sendOk(response);
}

} // namespace zarv::ui_api
