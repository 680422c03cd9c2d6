#pragma once

struct sqlite3;

namespace Poco::Data {
class Session;
class SessionImpl;
}

namespace zarv::data {

// The SQLite connection behind a framework session (a pooled session is looked
// through). Null for a null implementation; anything that is not a SQLite
// session fails the framework assertion "pSessionImpl".
sqlite3* sqliteHandleOf(Poco::Data::SessionImpl* sessionImpl);
sqlite3* sqliteHandleOf(const Poco::Data::Session& session);

// True while the connection has an open transaction, however it was begun
// (SQLite's own view, not the framework's).
bool isInTransaction(const Poco::Data::Session& session);

// Rows changed by the connection's last INSERT, UPDATE or DELETE.
long long rowsChangedBy(sqlite3* db);

} // namespace zarv::data
