#pragma once

#include <string>

namespace zarv::data {

// Connector key of the connections our session pools open: the framework's
// SQLite connection, plus statements that retry shared-cache lock conflicts
// within the retry budget, plus a statement cache owned by the connection
// (so cached statements always go away with their connection, before it
// closes). Connection strings are file paths or "file:" URIs.
extern const std::string kPooledSqliteConnector; // "zarv-sqlite"

// Registers that connector and the framework's SQLite connector; idempotent
// and thread-safe.
void registerPooledSqliteConnector();

} // namespace zarv::data
