#pragma once

#include <functional>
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

// True when the file starts with the 16-byte header of a plain SQLite
// database ("SQLite format 3" and a NUL); a keyed file starts with its salt.
bool hasPlainSqliteHeader(const std::string& path);

// Where rekeyDatabase stands while its encrypted copy replaces the original:
// the key is saved and the copy complete (BeforeReplace), or the copy has
// just been renamed over the original (AfterReplace).
enum class ReplaceStep { BeforeReplace, AfterReplace };
// Test seam: called at each step; an empty function removes it.
void setReplaceStepObserver(std::function<void(ReplaceStep)> observer);

// "file:" URI of a path: '%' -> "%25", '?' -> "%3f", '#' -> "%23", '\' -> '/',
// runs of '/' collapsed, one leading '/', "?options" appended when not empty.
// C:\data\x.db with "cache=private" gives "file:/C:/data/x.db?cache=private",
// /var/db/x.db gives "file:/var/db/x.db?cache=private".
std::string makeSqliteUri(const std::string& path, const std::string& options);

} // namespace zarv::data
