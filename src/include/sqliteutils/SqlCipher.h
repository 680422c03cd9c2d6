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

// Page size of every keyed database, in bytes: part of the file format (a
// keyed file only opens with the size it was written with). SQLCipher 3's own
// default is 1 KiB; 4 KiB pages make whole-table reads of a keyed database
// cost about what they cost on a plain one.
constexpr int kCipherPageSize = 4096;

// "PRAGMA <schema>.cipher_page_size = 4096" ("PRAGMA cipher_page_size = 4096"
// for an empty schema): run on a keyed schema after its key and before its
// first read. `schema` is a fixed name of the caller, never outside input.
std::string cipherPageSizePragma(const std::string& schema = {});

// Makes `key` the connection's key: "PRAGMA hexkey='<key>'" (must be the
// connection's first statement), then cipherPageSizePragma(). Nothing for an
// empty key. Throws Poco::InvalidArgumentException "invalid database key"
// (the key is never put in a message) when the key is not valid, and
// requireCodec's exception. A wrong key only shows at the first read: "file is
// encrypted or is not a database".
void applyDatabaseKey(Poco::Data::Session& session, const std::string& key);

} // namespace zarv::data
