/*
 * Holds the steps that handlers share when they answer with file entries or stored versions:
 * checking a file query, reading from a store and sending the result as JSON. The senders that
 * read from the catalog work on the caller's session and throw DBErrorException before a reply is
 * sent if the read fails.
 */
#include "ui_api/handlers/FileListReplies.h"

#include "datastore/Exceptions.h"
#include "datastore/StoredFileVersionStore.h"
#include "ui_api/dispatch/QueryString.h"
#include "ui_api/documents/CatalogJson.h"

#include <Poco/URI.h>

namespace zarv::ui_api {

data::LocalFileQueryStore::Query checkedFileQuery(const HTTPServerRequest& request) {
    const Poco::URI uri(request.getURI());
    QueryMap query;
    parseQueryString(uri, query);
    // The check runs on the parsed map, before its pairs are copied into the store's own query
    // type.
    if (!validateFileQuery(query))
        throw InvalidEntityException(uri.getQuery());
    return data::LocalFileQueryStore::Query(query.begin(), query.end());
}

void sendFilePage(Poco::Data::Session& session, const data::LocalFileQueryStore::Query& query,
                  const std::string& backupPlanGUID, HTTPServerResponse& response) {
    data::LocalFileQueryStore store(&session);
    LocalFilePage page;
    if (!store.queryFiles(query, backupPlanGUID, page))
        throw DBErrorException(store);
    Json::Value reply;
    json::toJson(page, reply);
    BaseRequestHandler::sendOkJson(response, reply);
}

void sendFiles(const data::LocalFileQueryStore::LocalFileList& files, HTTPServerResponse& response) {
    // A default Json::Value is null; starting from an array keeps the reply to an empty list an
    // array even if toJson adds nothing.
    Json::Value reply(Json::arrayValue);
    json::toJson(files, reply);
    BaseRequestHandler::sendOkJson(response, reply);
}

void sendStoredVersions(Poco::Data::Session& session, const std::string& fileInfoGUID, HTTPServerResponse& response) {
    data::StoredFileVersionStore store(&session);
    data::StoredFileVersionStore::VersionList versions;
    if (!store.getFileVersions(fileInfoGUID, versions))
        throw DBErrorException(store);
    Json::Value reply(Json::arrayValue);
    json::toJson(versions, reply);
    BaseRequestHandler::sendOkJson(response, reply);
}

} // namespace zarv::ui_api
