#pragma once

#include <string>

namespace zarv::data {

// Encrypts the plain database at `path` in place under `newKey` (40 hex
// characters) and, when `save`, stores the key in the secret store under
// `keyName`. No connection of a pool may be open on the file. When the key
// cannot be saved the file stays plain with every row ("Attempting to reset
// database to unencrypted state:"); any failure leaves the original file as
// it was. True on success.
bool rekeyDatabase(const std::string& setName, const std::string& path, const std::string& keyName,
                   const std::string& newKey, bool save);

// "file:" URI of a path: '%' -> "%25", '?' -> "%3f", '#' -> "%23", '\' -> '/',
// runs of '/' collapsed, one leading '/', "?options" appended when not empty.
// C:\data\x.db with "cache=private" gives "file:/C:/data/x.db?cache=private",
// /var/db/x.db gives "file:/var/db/x.db?cache=private".
std::string makeSqliteUri(const std::string& path, const std::string& options);

} // namespace zarv::data
