#pragma once

#include "network/BaseCommand.h"
#include "ui_api/json/StorageStatus.h"
#include "utils/Identifiers.h"

#include <json/value.h>

#include <string>

namespace zarv::network::backup::commands {

// One long poll of the service's status: GET "/vrapi/status", with
// "If-None-Match" when an ETag is given. The service holds a poll carrying its
// current ETag until the status changes, then answers 200 with the new status,
// or 304. Sets no time-out of its own: a poll held longer than the session's
// receive time-out fails, and the poller polls again.
class GetStatus : public BaseGetCommand {
public:
    explicit GetStatus(const std::string& etag);

    std::string getURL() const override;
    bool setRequestHeaders(Poco::Net::HTTPRequest& request) override;
    bool handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) override;
    // 304: not modified, a success.
    bool handleError(Poco::Net::HTTPResponse& response, std::istream& body) override;

    // The given ETag, replaced by the "ETag" of a 200 reply that has one.
    std::string etag;
    // The status of a 200 reply.
    storage::Status statusList;
    bool isNotModified = false;
};

// GET "/vrapi/sharing/<pool>/" + route + "/<user>"; the reply document is kept
// unchanged in response.
class BaseSharingCommand : public BaseGetCommand {
public:
    std::string getURL() const override;
    bool handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) override;

    Json::Value response;

protected:
    BaseSharingCommand(const VaultRingID& vaultringID, const UserID& userID, const char* route);

private:
    VaultRingID vaultringID_;
    UserID userID_;
    const char* route_;
};

// The users a user shares with: GET "/vrapi/sharing/<pool>/users/<user>".
class GetSharingUsers : public BaseSharingCommand {
public:
    GetSharingUsers(const VaultRingID& vaultringID, const UserID& userID);
};

// The machines sharing with a user: GET "/vrapi/sharing/<pool>/sharingmachines/<user>".
class GetUserSharingMachines : public BaseSharingCommand {
public:
    GetUserSharingMachines(const VaultRingID& vaultringID, const UserID& userID);
};

// A user's machines: GET "/vrapi/sharing/<pool>/machines/<user>".
class GetUserMachines : public BaseSharingCommand {
public:
    GetUserMachines(const VaultRingID& vaultringID, const UserID& userID);
};

// Asks the service to stop: PUT "/vrapi/shutdown", answered 200 without a body.
class ShutdownCommand : public BaseCommand {
public:
    ShutdownCommand();

    std::string getURL() const override;
    std::string getMethod() const override;
    std::string getContentType() const override;
    bool setRequestHeaders(Poco::Net::HTTPRequest& request) override;
    bool handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) override;
};

} // namespace zarv::network::backup::commands
