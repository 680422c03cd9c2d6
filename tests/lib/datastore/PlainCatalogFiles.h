#pragma once

// Plain (unkeyed) catalog and registry files as an earlier release, or a
// fetched copy, leaves them.

#include "datastore/BackupTables.h"
#include "datastore/DatabaseFiles.h"

#include <Poco/Data/Session.h>
#include <gtest/gtest.h>

#include <string>

namespace zarv::test {

inline Poco::Data::Session openPlainDatabase(const std::string& path) {
    return Poco::Data::Session("SQLite", data::makeSqliteUri(path, "cache=private"));
}

// A plain catalog at path whose KeyValue table holds one marker row.
inline void writePlainCatalog(const std::string& path, const std::string& marker) {
    Poco::Data::Session plain = openPlainDatabase(path);
    ASSERT_TRUE(data::createBackupTables(plain));
    std::string value = marker;
    plain << "INSERT INTO KeyValue(Key, Value) VALUES('marker', ?)", Poco::Data::Keywords::use(value),
        Poco::Data::Keywords::now;
}

} // namespace zarv::test
