#include "utils/CryptoUtils.h"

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

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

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
    if (text.size() % 2 != 0)
        return false;
    std::vector<unsigned char> decoded;
    decoded.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigitValue(text[i]);
        const int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        decoded.push_back(static_cast<unsigned char>((high << 4) | low));
    }
    bytes = std::move(decoded);
    return true;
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
