#pragma once

// Fills an empty catalog as the catalog benchmarks seed it (header only).

#include <Poco/Data/Session.h>

#include <string>

namespace zarv::test {

// Statistics gathered on the empty tables (as the agent does for a new
// catalog, and not again after the fill), then one plan with `files` files,
// 100 to a folder ("folder<n>", no folder rows), inserted folder by folder as
// a scan records them, with random GUIDs; each file with `versions` stored
// versions (numbers 1 up, stored at those seconds) of two chunks.
inline void fillPlanCatalog(Poco::Data::Session& session, const std::string& plan, int files, int versions) {
    using namespace Poco::Data::Keywords;
    session << "ANALYZE", now;
    session << "INSERT INTO BackupPlan(backupPlanGUID, name, replicationCntDesired, maxFileSize, sharingPolicy) "
               "VALUES(?, 'Documents', 1, 100, 0)",
        bind(plan), now;
    session << "BEGIN", now;
    session << "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
               "INSERT INTO FileInfo (fileInfoGUID, backupPlanGUID, fileTypeID, sourcePath, name, type, status, "
               "parentFileInfoGUID, latestFileVersionNum, numVersions, lastModifiedDate, permissions, "
               "hasChanged, shortName) SELECT lower(hex(randomblob(16))), ?, 0, '/home/u/d' || (i / 100) || "
               "'/f' || i, 'f' || i, 1, 1, 'folder' || (i / 100), ?, ?, 0, 420, 0, '' FROM n",
        bind(files), bind(plan), bind(versions), bind(versions), now;
    session << "WITH RECURSIVE v(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM v WHERE n < ?) "
               "INSERT INTO StoredFileVersion (fileInfoGUID, status, state, origDateStored, versionDate, "
               "versionNumber, size, replicationCount, replicationCountActual) SELECT fileInfoGUID, 2, 0, v.n, v.n, "
               "v.n, 100, 1, 1 FROM FileInfo, v ORDER BY FileInfo.rowid, v.n",
        bind(versions), now;
    session << "INSERT INTO ChunkInfo (dataGUID, storedFileVersionID, ordinal, size, offsetInFile, "
               "plainTextDigest) SELECT lower(hex(randomblob(20))), id, o, 50, 50 * (o - 1), '' FROM "
               "StoredFileVersion, (SELECT 1 AS o UNION ALL SELECT 2) ORDER BY id, o",
        now;
    session << "COMMIT", now;
}

} // namespace zarv::test
