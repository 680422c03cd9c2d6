#pragma once

// Helpers shared by the SQLite core tests: raw looks at database files from a
// connection of their own (private cache, so nothing is shared with the
// connections under test).

#include "sqliteutils/SqlCipher.h"

#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zarv::test {

inline std::string fileStart(const std::string& path, std::size_t count = 16)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

inline const std::string& plainSqliteHeader()
{
    static const std::string header("SQLite format 3\0", 16);
    return header;
}

// Opens `path` on a private-cache connection of its own, keyed with `key`
// and `cipherPageSize` when the key is not empty, and runs `sql`; the first
// column of each row is returned as text. False when any step fails.
inline bool queryFile(const std::string& path, const std::string& key, const std::string& sql,
                      std::vector<std::string>* rows = nullptr, int cipherPageSize = data::kCipherPageSize)
{
    sqlite3* db = nullptr;
    const std::string uri = "file:" + path + "?cache=private";
    bool ok = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr) == SQLITE_OK;
    const std::string keying =
        "PRAGMA hexkey='" + key + "'; PRAGMA cipher_page_size = " + std::to_string(cipherPageSize);
    if (ok && !key.empty())
        ok = sqlite3_exec(db, keying.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* statement = nullptr;
    ok = ok && sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK;
    int rc = SQLITE_ROW;
    while (ok && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        if (rows)
            rows->push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
    }
    ok = ok && rc == SQLITE_DONE;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return ok;
}

// The first column of the first row `sql` gives on `db`, as text; "<error>"
// when there is none.
inline std::string firstValue(sqlite3* db, const std::string& sql)
{
    std::string value = "<error>";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return value;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline const std::string kKeyA = "0123456789abcdef0123456789abcdef01234567";
inline const std::string kKeyB = "fedcba9876543210fedcba9876543210fedcba98";

} // namespace zarv::test
