#pragma once

// A large catalog filled in bulk (header only): what the benchmarks and tests
// of catalog growth seed in seconds rather than through the stores.

#include "sqliteutils/SqlitePageCache.h"
#include "utils/Identifiers.h"

#include <Poco/Data/Session.h>

#include <string>
#include <vector>

namespace zarv::test {

// How the file rows get their GUIDs: random text of 32 hex digits, or ids as
// the file monitor's scan hands them out (fresh version-4 ids in their text
// form, ascending within each block of `BackupPlan::kScanBatchIds` rows, in
// the order the rows are written).
enum class FillIds { Random, AsScanned };

// `files` backed-up files of the plan, 100 to a folder ("/home/u/d<n>/f<i>",
// parent "folder<n>", no folder rows), each with `versions` stored versions
// (status 2, numbers 1 up) of two chunks, laid out as backups record them (a
// file's versions, and a version's chunks, after one another; a scanned
// catalog's in GUID order, as its first job stores them), in one
// transaction, into a catalog that holds no files yet (versions and chunks
// are made for every file row) but the plan's row.
inline void insertBackedUpFiles(Poco::Data::Session& session, const std::string& planGUID, int files,
                                int versions = 1, FillIds fill = FillIds::Random) {
    using namespace Poco::Data::Keywords;
    // A fill of a million files outgrows any cache, and it undoes nothing.
    const data::SpillsAllowed spills(session);
    session << "BEGIN", now;
    std::string guid = "lower(hex(randomblob(16)))";
    if (fill == FillIds::AsScanned) {
        constexpr std::size_t kScanBatchIds = 8192; // BackupPlan::kScanBatchIds
        std::vector<std::string> ids;
        ids.reserve(static_cast<std::size_t>(files));
        AscendingUuidBlock block(kScanBatchIds);
        for (int i = 0; i < files; ++i)
            ids.push_back(block.next());
        session << "CREATE TEMP TABLE ScannedIds (i INTEGER PRIMARY KEY, guid TEXT NOT NULL)", now;
        std::vector<int> numbers(ids.size());
        for (std::size_t i = 0; i < numbers.size(); ++i)
            numbers[i] = static_cast<int>(i);
        session << "INSERT INTO ScannedIds (i, guid) VALUES (?, ?)", use(numbers), use(ids), now;
        guid = "(SELECT guid FROM ScannedIds WHERE ScannedIds.i = n.i)";
    }
    session << "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
               "INSERT INTO FileInfo (fileInfoGUID, backupPlanGUID, fileTypeID, sourcePath, name, type, status, "
               "parentFileInfoGUID, latestFileVersionNum, numVersions, lastModifiedDate, permissions, "
               "hasChanged, shortName) SELECT " + guid + ", ?, 0, '/home/u/d' || (i / 100) || "
               "'/f' || i, 'f' || i, 1, 1, 'folder' || (i / 100), ?, ?, 0, 420, 0, '' FROM n",
        bind(files), bind(planGUID), bind(versions), bind(versions), now;
    const std::string fileOrder = fill == FillIds::AsScanned ? " ORDER BY fileInfoGUID, v.n" : "";
    session << "WITH RECURSIVE v(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM v WHERE n < ?) "
               "INSERT INTO StoredFileVersion (fileInfoGUID, status, state, origDateStored, versionDate, "
               "versionNumber, size, replicationCount, replicationCountActual) SELECT fileInfoGUID, 2, 0, 0, 0, "
               "v.n, 100, 1, 1 FROM FileInfo CROSS JOIN v" + fileOrder, // a file's versions after one another
        bind(versions), now;
    session << "INSERT INTO ChunkInfo (dataGUID, storedFileVersionID, ordinal, size, offsetInFile, "
               "plainTextDigest) SELECT lower(hex(randomblob(20))), id, o, 50, 50 * (o - 1), '' FROM "
               "StoredFileVersion CROSS JOIN (SELECT 1 AS o UNION ALL SELECT 2)", // a version's chunks together
        now;
    if (fill == FillIds::AsScanned)
        session << "DROP TABLE ScannedIds", now;
    session << "COMMIT", now;
}

} // namespace zarv::test
