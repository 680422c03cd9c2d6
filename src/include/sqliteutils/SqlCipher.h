#pragma once

#include <string>

namespace Poco::Data {
class Session;
}

namespace zarv::data {

// True when the page-encryption codec really serves this process's SQLite
// calls ("PRAGMA cipher_version" answers). Checked once per process.
bool isCodecAvailable();

// Throws Poco::Data::DataException "SQLite page-encryption codec not available"
// unless isCodecAvailable(). Run before a process's first database.
void requireCodec();

// A database key is empty (plain database) or exactly 40 hex characters.
// Keys are spliced into PRAGMA text, so nothing else is ever accepted.
bool isValidDatabaseKey(const std::string& key);

// Makes `key` the connection's key: "PRAGMA hexkey='<key>'" (must be the
// connection's first statement). Nothing for an empty key. Throws
// Poco::InvalidArgumentException "invalid database key" (the key is never put
// in a message) when the key is not valid, and requireCodec's exception. A wrong key only shows at the
// first read: "file is encrypted or is not a database".
void applyDatabaseKey(Poco::Data::Session& session, const std::string& key);

} // namespace zarv::data
