#include "sqliteutils/SqliteHandle.h"

#include <Poco/Any.h>
#include <Poco/Data/DataException.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/SessionImpl.h>
#include <Poco/Exception.h>

#include <sqlite3.h>

namespace zarv::data {

sqlite3* sqliteHandleOf(Poco::Data::SessionImpl* sessionImpl)
{
    if (!sessionImpl)
        return nullptr;
    try {
        // A pooled session forwards properties to the connection it wraps.
        return Poco::AnyCast<sqlite3*>(sessionImpl->getProperty("handle"));
    } catch (const Poco::Data::SessionUnavailableException&) {
        return nullptr; // a pooled session that went back to its pool
    } catch (const Poco::Exception&) {
        throw Poco::AssertionViolationException("pSessionImpl");
    }
}

sqlite3* sqliteHandleOf(const Poco::Data::Session& session)
{
    return sqliteHandleOf(const_cast<Poco::Data::Session&>(session).impl());
}

bool isInTransaction(const Poco::Data::Session& session)
{
    sqlite3* db = sqliteHandleOf(session);
    return db && sqlite3_get_autocommit(db) == 0;
}

long long rowsChangedBy(sqlite3* db)
{
    return db ? sqlite3_changes(db) : 0;
}

} // namespace zarv::data
