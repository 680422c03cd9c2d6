#pragma once

// Breaks a registered identity's catalog while the identity stays registered:
// its pool is dropped, then its file is removed or overwritten with random
// bytes. The identity gets a new, empty catalog back at the end of the scope,
// so later cases that walk the registry find it whole.

#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/VRIdentifierRegistry.h"
#include "utils/CryptoUtils.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <fstream>
#include <list>
#include <vector>

namespace zarv::test {

enum class CatalogBreak { FileRemoved, RandomBytes };

inline const char* describe(CatalogBreak how) {
    return how == CatalogBreak::FileRemoved ? "file removed" : "random bytes";
}

class BrokenCatalog {
public:
    BrokenCatalog(const VRIdentifier& identity, CatalogBreak how) : identity(identity) {
        EXPECT_TRUE(data::BackupDBConnectionMgr::instance()->removeSessionPool(identity));
        const std::string path = data::backupDatabasePath(identity);
        if (how == CatalogBreak::FileRemoved) {
            Poco::File(path).remove();
            return;
        }
        std::vector<unsigned char> noise(64 * 1024);
        EXPECT_TRUE(randomBytes(noise.data(), noise.size()));
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(noise.data()), static_cast<std::streamsize>(noise.size()));
    }
    ~BrokenCatalog() {
        data::BackupDBConnectionMgr::instance()->removeSessionPool(identity);
        EXPECT_TRUE(data::BackupDBConnectionMgr::instance()->createDatabase(identity));
    }
    BrokenCatalog(const BrokenCatalog&) = delete;
    BrokenCatalog& operator=(const BrokenCatalog&) = delete;

    const VRIdentifier identity;
};

// The registered identities in the registry's order.
inline std::vector<VRIdentifier> registeredIdentities() {
    std::list<VRIdentifier> listed;
    EXPECT_TRUE(data::VRIdentifierRegistry::instance()->getIdentifiers(listed));
    return {listed.begin(), listed.end()};
}

} // namespace zarv::test
