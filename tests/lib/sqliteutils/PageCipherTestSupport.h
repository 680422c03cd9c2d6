#pragma once

// The fixture both page-cipher test programs share: a private XDG root,
// the agent's provider put back after each case, keyed WAL databases
// written on a raw connection.

#include "SqliteTestSupport.h"
#include "XdgEnvironment.h"

#include "sqliteutils/PageCipher.h"
#include "sqliteutils/SqlCipher.h"

#include <gtest/gtest.h>

#include <string>

namespace zarv::test {

class PageCipherFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(data::isCodecAvailable()); }
    void TearDown() override { data::usePageCipherProvider(data::PageCipherProvider::Own); }

    std::string path(const std::string& name) const { return env.root() + "/" + name; }

    // Appends rows firstRow .. firstRow + rows - 1 (many pages) to a keyed WAL
    // database, made if missing; false when a step fails.
    static bool writeDatabase(const std::string& file, int rows, int firstRow = 0) {
        sqlite3* db = nullptr;
        bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK;
        const std::string setup = "PRAGMA hexkey='" + kKeyA + "'; " + data::cipherPageSizePragma() +
                                  "; PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS t(n INT, text TEXT);"
                                  "CREATE INDEX IF NOT EXISTS t_text ON t(text)";
        ok = ok && sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        const std::string insert = "BEGIN; WITH RECURSIVE c(n) AS (SELECT " + std::to_string(firstRow) +
                                   " UNION ALL SELECT n + 1 FROM c WHERE n + 1 < " +
                                   std::to_string(firstRow + rows) +
                                   ") INSERT INTO t SELECT n, hex(randomblob(40)) FROM c; COMMIT";
        ok = ok && sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        return ok;
    }

    XdgEnvironment env;
};

} // namespace zarv::test
