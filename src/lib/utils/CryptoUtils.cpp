#include "utils/CryptoUtils.h"

#include "platform/Hex.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/HexBinaryEncoder.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/SHA1Engine.h>

#include <openssl/rand.h>

#include <sstream>

namespace zarv {

namespace {

std::string encodeHex(const char* data, std::size_t size)
{
    std::ostringstream text;
    Poco::HexBinaryEncoder encoder(text);
    encoder.write(data, static_cast<std::streamsize>(size));
    encoder.close();
    return text.str();
}

} // namespace

std::string randomHexString(std::size_t byteCount)
{
    std::vector<unsigned char> bytes(byteCount);
    if (byteCount > 0 && RAND_bytes(bytes.data(), static_cast<int>(byteCount)) != 1)
        return std::string();
    return hexEncode(bytes);
}

std::string hexEncode(const std::vector<unsigned char>& bytes)
{
    return encodeHex(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string hexEncode(const std::string& bytes)
{
    return encodeHex(bytes.data(), bytes.size());
}

bool hexDecode(const std::string& text, std::vector<unsigned char>& bytes)
{
    return platform::hex::decode(text, bytes);
}

void sha1Hex(const std::string& text, std::string& out)
{
    Poco::SHA1Engine engine;
    engine.update(text);
    out = Poco::DigestEngine::digestToHex(engine.digest());
}

std::string dateTimeToString(const Poco::DateTime& utc)
{
    return dateTimeToString(Poco::LocalDateTime(utc));
}

std::string dateTimeToString(const Poco::LocalDateTime& local)
{
    return Poco::DateTimeFormatter::format(local, Poco::DateTimeFormat::ASCTIME_FORMAT);
}

bool isConnectionAllowed(const Poco::Net::SocketAddress& remote)
{
    return remote.host().isLoopback();
}

} // namespace zarv
