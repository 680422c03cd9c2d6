#include "sqliteutils/SqlCipher.h"

#include "sqliteutils/PageCipher.h"
#include "sqliteutils/SqliteConnector.h"

#include <Poco/Data/DataException.h>
#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <cctype>

namespace zarv::data {

namespace {

bool probeCodec()
{
    try {
        // Asked through the framework's connector, so that the answer is the
        // one every pooled connection will get.
        registerPooledSqliteConnector();
        Poco::Data::Session session("SQLite", ":memory:");
        std::string version;
        session << "PRAGMA cipher_version", Poco::Data::Keywords::into(version), Poco::Data::Keywords::now;
        if (version.empty())
            return false;
        installPageCipher(version); // before the first keyed connection
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

} // namespace

bool isCodecAvailable()
{
    static const bool available = probeCodec();
    return available;
}

void requireCodec()
{
    if (!isCodecAvailable())
        throw Poco::Data::DataException("SQLite page-encryption codec not available");
}

bool isValidDatabaseKey(const std::string& key)
{
    return key.empty() ||
           (key.size() == 40 &&
            std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }));
}

std::string cipherPageSizePragma(const std::string& schema)
{
    return "PRAGMA " + (schema.empty() ? std::string() : schema + ".") +
           "cipher_page_size = " + std::to_string(kCipherPageSize);
}

void applyDatabaseKey(Poco::Data::Session& session, const std::string& key)
{
    if (!isValidDatabaseKey(key))
        throw Poco::InvalidArgumentException("invalid database key");
    if (key.empty())
        return;
    requireCodec(); // without the codec the PRAGMA is ignored and the file stays in clear
    session << "PRAGMA hexkey='" + key + "'", Poco::Data::Keywords::now;
    session << cipherPageSizePragma(), Poco::Data::Keywords::now;
}

} // namespace zarv::data
