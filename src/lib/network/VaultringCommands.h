#pragma once

#include "network/BaseCommand.h"
#include "ui_api/json/VaultringRecords.h"
#include "utils/Identifiers.h"

#include <Poco/Crypto/Cipher.h>
#include <json/value.h>

#include <list>
#include <string>
#include <vector>

namespace zarv::network::backup::commands {

// The pools of this machine: GET "/vrapi/vaultrings".
class GetVaultrings : public BaseGetCommand {
public:
    GetVaultrings();

    std::string getURL() const override;
    bool handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) override;

    std::list<VaultringNameAndID> vaultrings;
};

// Shared by the commands that POST a JSON document made once, in the constructor.
class BaseJsonPostCommand : public BasePostCommand {
public:
    explicit BaseJsonPostCommand(const Json::Value& document);

    std::string getContentType() const override;
    bool setRequestHeaders(Poco::Net::HTTPRequest& request) override;
    BodyWriter getBodyWriter() override;

    const std::string& bodyText() const { return body_; }

private:
    std::string body_;
};

// Creates a pool from the UI's creation document: POST "/vrapi/vaultrings".
class PostVaultring : public BaseJsonPostCommand {
public:
    explicit PostVaultring(const Json::Value& request);

    std::string getURL() const override;
    bool handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) override;

    // The reply document, valid after success.
    const Json::Value& response() const { return response_; }

private:
    Json::Value response_;
};

// Checks a pool's community password: POST "/vrapi/vaultrings/<pool>/login".
class PostVaultringLogin : public BaseJsonPostCommand {
public:
    PostVaultringLogin(const VaultRingID& vaultringID, const std::string& password);

    std::string getURL() const override;
    bool handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) override;

private:
    VaultRingID vaultringID_;
};

// Fetches a pool's key: GET "/vrapi/vaultrings/<pool>/cipher", answered with
// the key as hex digits in an "application/binhex" body.
class GetVaultringCipher : public BaseGetCommand {
public:
    explicit GetVaultringCipher(const VaultRingID& vaultringID);

    std::string getURL() const override;
    bool handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) override;

    // The key bytes; empty until a reply was read.
    std::vector<unsigned char> key;

private:
    VaultRingID vaultringID_;
};

// Bytes of a pool key and of an initialisation vector for kCipherName.
constexpr std::size_t kPoolKeyLength = 32;
constexpr std::size_t kCipherIvLength = 16;

// A ready AES-256-CBC cipher with the pool's key for one initialisation vector
// (of which the first 16 bytes are used). Throws Poco::Exception "Failed to
// retrieve cipher key - " and the command's last error when the key cannot be
// had, and Poco::InvalidArgumentException, before sending anything, for a
// vector shorter than 16 bytes.
Poco::Crypto::Cipher::Ptr getVaultringCipher(const VaultRingID& vaultringID, const std::vector<unsigned char>& iv);
// The vector as hex text; an empty pointer, with nothing sent, when the text
// does not decode to at least 16 bytes.
Poco::Crypto::Cipher::Ptr getVaultringCipher(const VaultRingID& vaultringID, const std::string& ivHex);
// The vector of a chunk's DHT id (its 40 hex digits).
Poco::Crypto::Cipher::Ptr getVaultringCipher(const VaultRingID& vaultringID, const DHTID& dhtID);

} // namespace zarv::network::backup::commands
