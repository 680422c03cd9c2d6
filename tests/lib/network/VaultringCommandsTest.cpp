/*
 * Runs the pool commands against the storage-service double: listing pools, creating one, logging
 * in and fetching a pool's cipher key. The later tests build on the key: getVaultringCipher
 * fetches it and combines it with bytes of a chunk id into an AES cipher. Replies come from the
 * pools added to the double, or from a scripted reply set just before the request where the test
 * needs a malformed or failing one.
 */
#include "NetworkTestSupport.h"

#include "network/StorageProtocol.h"
#include "network/VaultringCommands.h"
#include "ui_api/json/JsonText.h"
#include "utils/CryptoUtils.h"

#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>

namespace zarv::test {
namespace {

using namespace network::backup::commands;

class VaultringCommands : public StorageServiceTest {};

// Drops the line breaks from the encoded text, so that two characters stand for each byte and the
// tests can cut it at even positions.
std::string hexOf(const std::vector<unsigned char>& bytes) {
    std::string hex = hexEncode(bytes);
    hex.erase(std::remove(hex.begin(), hex.end(), '\n'), hex.end());
    return hex;
}

TEST_F(VaultringCommands, GetVaultringsReadsThePoolList) {
    const DoublePool home = service->addPool("Home", "secret", true, true);
    // Both flags are the opposite of the first pool's, so a value that is fixed or taken from the
    // wrong entry shows up.
    const DoublePool office = service->addPool("Office", "other", false, false);
    GetVaultrings command;
    ASSERT_TRUE(command.sendRequest()) << command.lastError;
    ASSERT_EQ(2u, command.vaultrings.size());
    const auto& first = command.vaultrings.front();
    const auto& second = command.vaultrings.back();
    EXPECT_EQ(home.id, first.ID);
    EXPECT_EQ("Home", first.name);
    EXPECT_TRUE(first.joined);
    EXPECT_TRUE(first.enabled);
    EXPECT_EQ(office.id, second.ID);
    EXPECT_FALSE(second.joined);
    EXPECT_FALSE(second.enabled);
    EXPECT_EQ("/vrapi/vaultrings", service->requests().at(0).path);
}

// The body is valid JSON of the wrong shape. The exception does not leave sendRequest; its type
// and message end up in lastError.
TEST_F(VaultringCommands, GetVaultringsRefusesADocumentThatIsNoList) {
    service->scriptReply(ScriptedReply::withBody(200, "application/json", "{\"ID\":\"x\"}"));
    GetVaultrings command;
    EXPECT_FALSE(command.sendRequest());
    EXPECT_EQ("Exception in sendRequest - type: zarv::json::JsonConversionException message: invalid type, should be "
              "an array",
              command.lastError);
}

TEST_F(VaultringCommands, PostVaultringSendsTheDocumentAndReadsTheReply) {
    Json::Value request(Json::objectValue);
    request["vaultring"]["name"] = "Family";
    request["vaultring"]["password"] = "community";
    request["vaultring"]["passphrase"] = "phrase";
    request["useraccount"]["name"] = "someone@example.com";
    PostVaultring command(request);
    ASSERT_TRUE(command.sendRequest()) << command.lastError;

    const Json::Value& reply = command.response();
    const VaultRingID created(reply["vaultring"]["ID"].asString());
    // The request carries no id, so the one in the reply was assigned by the service; it is then
    // used to look the new pool up.
    EXPECT_FALSE(created.isNull());
    EXPECT_EQ("someone@example.com", reply["useraccount"]["name"].asString());
    ASSERT_TRUE(service->pool(created).has_value());
    EXPECT_EQ("community", service->pool(created)->password);

    const RecordedRequest sent = service->requests().at(0);
    EXPECT_EQ("POST", sent.method);
    // The document is sent exactly as toStyledString writes it, and Content-Length counts the
    // bytes of that text.
    EXPECT_EQ(request.toStyledString(), sent.body);
    EXPECT_EQ(std::to_string(sent.body.size()), sent.header("Content-Length"));
    EXPECT_EQ("application/json", sent.header("Content-Type"));
}

TEST_F(VaultringCommands, PostVaultringLoginChecksThePassword) {
    // A quote and a backslash both need escaping in JSON. Login succeeds only if the password
    // survives the way into the body and out again.
    const std::string awkward = "quote\" back\\slash";
    const DoublePool pool = service->addPool("Home", awkward);

    PostVaultringLogin right(pool.id, awkward);
    EXPECT_TRUE(right.sendRequest()) << right.lastError;
    const RecordedRequest sent = service->requests().at(0);
    EXPECT_EQ("/vrapi/vaultrings/" + pool.id.toString() + "/login", sent.path);
    EXPECT_NE(std::string::npos, sent.body.find("\"quote\\\" back\\\\slash\""));

    PostVaultringLogin wrong(pool.id, "guess");
    EXPECT_FALSE(wrong.sendRequest());
    EXPECT_EQ("invalid password", wrong.lastError);
}

TEST_F(VaultringCommands, GetVaultringCipherReturnsTheKeyBytes) {
    const DoublePool pool = service->addPool("Home", "secret");
    GetVaultringCipher command(pool.id);
    ASSERT_TRUE(command.sendRequest()) << command.lastError;
    EXPECT_EQ(pool.key, command.key);
    EXPECT_EQ("/vrapi/vaultrings/" + pool.id.toString() + "/cipher", service->requests().at(0).path);
}

// The key text may be broken up by spaces, tabs and line ends, and its letters may be capitals.
TEST_F(VaultringCommands, GetVaultringCipherReadsHexWithSpacingInEitherCase) {
    std::vector<unsigned char> key(32);
    // Runs from 7 (07) through 15 (0f) to 255 (ff), so there are bytes with a leading zero and
    // digits that are letters.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i * 8 + 7);
    std::string spaced;
    const std::string hex = hexOf(key);
    // Each step takes one byte. A line break comes before every fourth byte and a space with a tab
    // before the others, so the text starts "\r\n07 \t0F".
    for (std::size_t i = 0; i < hex.size(); i += 2)
        spaced += (i % 8 == 0 ? "\r\n" : " \t") + Poco::toUpper(hex.substr(i, 2));
    service->scriptReply(ScriptedReply::withBody(200, "application/binhex", spaced + "\n"));
    GetVaultringCipher command(VaultRingID("11111111-2222-3333-4444-555555555555"));
    ASSERT_TRUE(command.sendRequest()) << command.lastError;
    EXPECT_EQ(key, command.key);
}

// The media type must match exactly, so even a charset parameter is refused. The text must consist
// of whole pairs of hex digits and give enough bytes: "00ff" is good hex but only 2 bytes, and 32
// digits are only 16.
TEST_F(VaultringCommands, GetVaultringCipherRefusals) {
    const DoublePool pool = service->addPool("Home", "secret");
    const std::string goodHex = hexOf(pool.key);
    const struct {
        ScriptedReply reply;
        const char* lastError;
    } cases[] = {
        {ScriptedReply::withBody(200, "application/binhex; charset=utf-8", goodHex),
         "Wrong media type, expected application/binhex received application/binhex; charset=utf-8"},
        {ScriptedReply::withBody(200, "application/octet-stream", goodHex),
         "Wrong media type, expected application/binhex received application/octet-stream"},
        {ScriptedReply::withBody(200, "application/binhex", "0g"), "cipher key is not hex text"},
        {ScriptedReply::withBody(200, "application/binhex", goodHex + "0"), "cipher key is not hex text"},
        {ScriptedReply::withBody(200, "application/binhex", "00ff\n"), "cipher key too short: 2 bytes"},
        {ScriptedReply::withBody(200, "application/binhex", goodHex.substr(0, 32)), "cipher key too short: 16 bytes"},
    };
    for (const auto& c : cases) {
        service->scriptReply(c.reply);
        GetVaultringCipher command(pool.id);
        EXPECT_FALSE(command.sendRequest());
        EXPECT_EQ(c.lastError, command.lastError) << c.reply.body;
        // No part of a refused key is kept, even where the text could be decoded and was merely
        // too short.
        EXPECT_TRUE(command.key.empty());
    }
}

TEST_F(VaultringCommands, CipherOfAChunkUsesThePoolKeyAndTheChunkId) {
    DoublePool pool = service->addPool("Home", "secret");
    // A longer key than the cipher needs: its first 32 bytes are used.
    pool.key.resize(40, 0xab);
    // Added again under the same id, now with the longer key, so this is the key the service hands
    // out.
    service->addPool(pool);
    const DHTID chunkId("00112233445566778899aabbccddeeff01234567");

    Poco::Crypto::Cipher::Ptr cipher = getVaultringCipher(pool.id, chunkId);
    ASSERT_FALSE(cipher.isNull());

    std::vector<unsigned char> iv;
    // The id gives 20 bytes, but AES in CBC mode takes an initialisation vector of one 16-byte
    // block, so the last four are left out.
    ASSERT_TRUE(chunkId.toBytes(iv));
    const Poco::Crypto::CipherKey::ByteVec key(pool.key.begin(), pool.key.begin() + 32);
    const Poco::Crypto::CipherKey::ByteVec vector(iv.begin(), iv.begin() + 16);
    Poco::Crypto::Cipher::Ptr expected =
        Poco::Crypto::CipherFactory::defaultFactory().createCipher(Poco::Crypto::CipherKey("aes-256-cbc", key, vector));
    const std::string plain = "metadata chunk";
    // With the same key and vector CBC encryption is repeatable, so equal output shows that both
    // ciphers were set up alike.
    EXPECT_EQ(expected->encryptString(plain), cipher->encryptString(plain));
}

// Text that is no usable vector gives a null cipher, while bytes that are too few throw. "abc" has
// an odd number of digits and "0011" is only 2 bytes.
TEST_F(VaultringCommands, CipherForms) {
    const DoublePool pool = service->addPool("Home", "secret");
    EXPECT_TRUE(getVaultringCipher(pool.id, std::string("abc")).isNull());
    EXPECT_TRUE(getVaultringCipher(pool.id, std::string("0011")).isNull());
    EXPECT_THROW(getVaultringCipher(pool.id, std::vector<unsigned char>(4)), Poco::InvalidArgumentException);
    // The vector is checked before the key is fetched, so the refused calls send nothing.
    EXPECT_TRUE(service->requests().empty());

    // Thirty-two digits are 16 bytes, exactly one AES block.
    EXPECT_FALSE(getVaultringCipher(pool.id, std::string(32, 'a')).isNull());

    service->scriptReply(ScriptedReply::jsonError(404, "unknown vaultring"));
    try {
        // Twenty bytes are long enough, so the call gets as far as fetching the key and meets the
        // scripted error.
        getVaultringCipher(pool.id, std::vector<unsigned char>(20, 1));
        ADD_FAILURE() << "no exception";
    } catch (const Poco::Exception& e) {
        EXPECT_EQ("Failed to retrieve cipher key - unknown vaultring", e.message());
    }
}

} // namespace
} // namespace zarv::test
