#pragma once

#include "datastore/LocalFileQueryStore.h"
#include "ui_api/dispatch/SessionRequestHandler.h"

#include <Poco/Data/Session.h>

#include <string>

namespace zarv::ui_api {

// The request's file query, checked before anything else is read: an invalid
// one throws InvalidEntityException with the decoded query, a malformed
// number boost::bad_lexical_cast.
data::LocalFileQueryStore::Query checkedFileQuery(const HTTPServerRequest& request);

// 200 with the page of the query over the plan's files (every plan's for an empty GUID).
void sendFilePage(Poco::Data::Session& session, const data::LocalFileQueryStore::Query& query,
                  const std::string& backupPlanGUID, HTTPServerResponse& response);

// 200 with the file entries as an array.
void sendFiles(const data::LocalFileQueryStore::LocalFileList& files, HTTPServerResponse& response);

// 200 with the file's stored versions, newest first, without removed ones.
void sendStoredVersions(Poco::Data::Session& session, const std::string& fileInfoGUID, HTTPServerResponse& response);

} // namespace zarv::ui_api
