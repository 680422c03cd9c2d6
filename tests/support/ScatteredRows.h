#pragma once

// Rows for table t (k INT UNIQUE, v BLOB) whose keys land all over the
// index, so that their pages outgrow a small cache (header only).

#include <string>

namespace zarv::test {

// One statement inserting `count` such rows; with `lastKey` the last row's
// key is that one instead.
inline std::string insertScatteredRows(int count, const std::string& lastKey = "") {
    const std::string key = "(i * 2654435761) % 4294967296";
    const std::string chosen =
        lastKey.empty() ? key : "CASE WHEN i = " + std::to_string(count) + " THEN " + lastKey + " ELSE " + key + " END";
    return "INSERT INTO t (k, v) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(count) + ") SELECT " + chosen + ", zeroblob(300) FROM n";
}

} // namespace zarv::test
