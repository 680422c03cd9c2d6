/*
 * Talks to the service about pools: lists them, creates one, checks a password and fetches a
 * pool's key. The posting commands turn their document into text once, and both the content length
 * and the body writer use that text, so the two agree. The getVaultringCipher overloads form a
 * chain: a chunk id becomes hex text, the text becomes bytes, and the last overload fetches the
 * key and builds the cipher. Each such call sends its own request, as no key is kept between
 * calls.
 */
#include "network/VaultringCommands.h"

#include "network/StorageProtocol.h"
#include "platform/Hex.h"
#include "ui_api/json/JsonText.h"
#include "ui_api/json/VaultringJson.h"
#include "utils/CryptoUtils.h"

#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>

#include <ostream>

namespace zarv::network::backup::commands {

namespace {

bool isHexSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Hex digits in either case, two a byte, with blanks and line breaks between
// digits skipped. False for any other character or an odd number of digits.
bool decodeHexText(const std::string& text, std::vector<unsigned char>& bytes) {
    // Bytes are gathered aside and swapped in at the end, so the caller's vector is unchanged when
    // false is returned.
    std::vector<unsigned char> decoded;
    // The first digit of a pair, or -1 when none is waiting. For "4 f" the 4 waits across the
    // blank, then 4 * 16 + 15 gives the byte 79.
    int high = -1;
    for (char c : text) {
        if (isHexSpace(c))
            continue;
        const int value = platform::hex::digitValue(c);
        if (value < 0)
            return false;
        if (high < 0) {
            high = value;
        } else {
            decoded.push_back(static_cast<unsigned char>(high * 16 + value));
            high = -1;
        }
    }
    // A digit is still waiting: "abc" gives one byte and leaves c over. Empty text passes with no
    // bytes, so callers check the length themselves.
    if (high >= 0)
        return false;
    bytes.swap(decoded);
    return true;
}

std::string vaultringPath(const VaultRingID& vaultringID) {
    return "/vrapi/vaultrings/" + vaultringID.toString();
}

} // namespace

GetVaultrings::GetVaultrings() = default;

std::string GetVaultrings::getURL() const {
    return "/vrapi/vaultrings";
}

bool GetVaultrings::handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) {
    Json::Value document;
    if (!getResponseJson(response, body, document))
        return false;
    // A refused document throws; sendRequest turns that into the command's failure.
    json::fromJson(document, vaultrings);
    return true;
}

BaseJsonPostCommand::BaseJsonPostCommand(const Json::Value& document) : body_(json::toStyledText(document)) {}

std::string BaseJsonPostCommand::getContentType() const {
    return kJsonMediaType.toString();
}

bool BaseJsonPostCommand::setRequestHeaders(Poco::Net::HTTPRequest& request) {
    request.setContentLength(static_cast<std::streamsize>(body_.size()));
    return true;
}

BodyWriter BaseJsonPostCommand::getBodyWriter() {
    // The writer holds this and not a copy of the text, so the command must stay alive until the
    // writer has run.
    return [this](std::ostream& out) {
        out.write(body_.data(), static_cast<std::streamsize>(body_.size()));
        return true;
    };
}

PostVaultring::PostVaultring(const Json::Value& request) : BaseJsonPostCommand(request) {}

std::string PostVaultring::getURL() const {
    return "/vrapi/vaultrings";
}

bool PostVaultring::handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) {
    return getResponseJson(response, body, response_);
}

namespace {
Json::Value passwordDocument(const std::string& password) {
    Json::Value document(Json::objectValue);
    document["password"] = password;
    return document;
}
} // namespace

PostVaultringLogin::PostVaultringLogin(const VaultRingID& vaultringID, const std::string& password)
    : BaseJsonPostCommand(passwordDocument(password)), vaultringID_(vaultringID) {}

std::string PostVaultringLogin::getURL() const {
    return vaultringPath(vaultringID_) + "/login";
}

// Nothing in the reply is examined; the password counts as accepted because the reply got as far
// as this handler.
bool PostVaultringLogin::handleResponse(Poco::Net::HTTPResponse&, std::istream& body) {
    readBody(body);
    return true;
}

GetVaultringCipher::GetVaultringCipher(const VaultRingID& vaultringID) : vaultringID_(vaultringID) {}

std::string GetVaultringCipher::getURL() const {
    return vaultringPath(vaultringID_) + "/cipher";
}

bool GetVaultringCipher::handleResponse(Poco::Net::HTTPResponse& response, std::istream& body) {
    std::string text;
    readBody(body, &text);
    const std::string contentType = response.getContentType();
    // The whole header value is compared, so a type followed by parameters is refused too.
    if (contentType != kBinHexMediaType) {
        lastError = "Wrong media type, expected " + kBinHexMediaType + " received " + contentType;
        return false;
    }
    std::vector<unsigned char> decoded;
    if (!decodeHexText(text, decoded)) {
        lastError = "cipher key is not hex text";
        return false;
    }
    // The cipher reads a whole key's worth of bytes, whatever it is given.
    if (decoded.size() < kPoolKeyLength) {
        lastError = "cipher key too short: " + std::to_string(decoded.size()) + " bytes";
        return false;
    }
    // The member is set only after every check has passed. A longer key is kept whole here and cut
    // to 32 bytes by getVaultringCipher.
    key.swap(decoded);
    return true;
}

Poco::Crypto::Cipher::Ptr getVaultringCipher(const VaultRingID& vaultringID, const std::vector<unsigned char>& iv) {
    // The cipher reads a whole vector's worth of bytes, whatever it is given.
    if (iv.size() < kCipherIvLength)
        throw Poco::InvalidArgumentException("initialisation vector too short: " + std::to_string(iv.size()) + " bytes");
    GetVaultringCipher command(vaultringID);
    if (!command.sendRequest())
        throw Poco::Exception("Failed to retrieve cipher key - " + command.lastError);
    // Both ranges stay in bounds: handleResponse refuses a key under 32 bytes, and the vector's
    // length was checked before the request.
    const Poco::Crypto::CipherKey::ByteVec key(command.key.begin(), command.key.begin() + kPoolKeyLength);
    const Poco::Crypto::CipherKey::ByteVec vector(iv.begin(), iv.begin() + kCipherIvLength);
    return Poco::Crypto::CipherFactory::defaultFactory().createCipher(Poco::Crypto::CipherKey(kCipherName, key, vector));
}

Poco::Crypto::Cipher::Ptr getVaultringCipher(const VaultRingID& vaultringID, const std::string& ivHex) {
    std::vector<unsigned char> iv;
    // Unusable text gives an empty pointer, but a failed key request still throws from the call
    // below, so callers have to handle both.
    if (!hexDecode(ivHex, iv) || iv.size() < kCipherIvLength)
        return {};
    return getVaultringCipher(vaultringID, iv);
}

Poco::Crypto::Cipher::Ptr getVaultringCipher(const VaultRingID& vaultringID, const DHTID& dhtID) {
    // The 40 digits decode to 20 bytes, of which the first 16 become the vector and the last 4 go
    // unused.
    return getVaultringCipher(vaultringID, dhtID.str());
}

} // namespace zarv::network::backup::commands
