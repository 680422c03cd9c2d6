/*
 * Gathers small helpers for random bytes, hex, SHA-1, time text and the loopback check.
 * randomHexString draws its bytes through randomBytes and formats them with hexEncode, so a source
 * set for testing determines its output too. That source is shared by the whole process and
 * guarded by a mutex.
 */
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

#include <algorithm>
#include <mutex>
#include <sstream>

namespace zarv {

namespace {

std::string encodeHex(const char* data, std::size_t size)
{
    std::ostringstream text;
    Poco::HexBinaryEncoder encoder(text);
    encoder.write(data, static_cast<std::streamsize>(size));
    // Closing flushes what the encoder still buffers; the text must not be taken before.
    encoder.close();
    return text.str();
}

std::mutex randomSourceMutex;
RandomSource& randomSourceOverride()
{
    static RandomSource source;
    return source;
}

} // namespace

bool randomBytes(unsigned char* out, std::size_t count)
{
    {
        // Still held while the replacement source runs, so that source must not call randomBytes
        // or setRandomSourceForTesting itself.
        std::lock_guard lock(randomSourceMutex);
        if (randomSourceOverride())
            return randomSourceOverride()(out, count);
    }
    while (count > 0) {
        // RAND_bytes takes an int count, so large requests go in pieces of at most 1 MiB: 2.5 MiB
        // takes three calls.
        const int piece = static_cast<int>(std::min<std::size_t>(count, 1 << 20));
        if (RAND_bytes(out, piece) != 1)
            return false;
        out += piece;
        count -= static_cast<std::size_t>(piece);
    }
    return true;
}

void setRandomSourceForTesting(RandomSource source)
{
    std::lock_guard lock(randomSourceMutex);
    randomSourceOverride() = std::move(source);
}

std::string randomHexString(std::size_t byteCount)
{
    std::vector<unsigned char> bytes(byteCount);
    // An empty result therefore means either a failed source or a byteCount of 0.
    if (byteCount > 0 && !randomBytes(bytes.data(), byteCount))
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
