#pragma once

#include <memory>
#include <string>

namespace Poco::Data {
class Session;
class SessionImpl;
class Statement;
}

namespace zarv::data {

using CachedStatement = std::shared_ptr<Poco::Data::Statement>;

// The prepared statement of this connection for `sql`, made on first use and
// reset (parameters and result targets cleared) when it is handed out again.
// Bind, execute and drop it while holding `session`. The cache lives in the
// connection (only pooled connections cache; on any other session a fresh
// statement is returned), so no statement outlives its connection. Shared
// ownership keeps a statement in use alive across clearStatementCache.
CachedStatement getCachedStatement(Poco::Data::Session& session, const std::string& sql);

// Drops the cached statements of one connection.
void clearSessionStatements(Poco::Data::SessionImpl* sessionImpl);

// Drops the cached statements of every connection of the process.
void clearStatementCache();

} // namespace zarv::data
