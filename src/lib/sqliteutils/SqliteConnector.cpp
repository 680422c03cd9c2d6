#include "sqliteutils/SqliteConnector.h"

#include "sqliteutils/CompiledStatement.h"
#include "sqliteutils/SqliteHandle.h"
#include "sqliteutils/StatementCache.h"

#include <Poco/Data/Connector.h>
#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/SQLite/SessionImpl.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/SessionFactory.h>
#include <Poco/Data/Statement.h>

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <vector>

namespace zarv::data {

const std::string kPooledSqliteConnector = "zarv-sqlite";

namespace {

using StatementMap = std::map<std::string, CachedStatement>;
using KeptMap = std::map<std::string, std::shared_ptr<KeptStatement>>;

// What a connection drops at once: destroyed after the cache lock is released.
struct DroppedStatements {
    StatementMap statements;
    KeptMap kept;
};

class PooledConnection;

// Lock and index of the cache: the live pooled connections by handle. A
// connection leaves the index before its handle is closed, so a later
// connection that gets the same handle address starts with an empty cache.
// Both are never destroyed: pools held by singletons close their connections
// during the process's exit, after function-local statics are gone.
std::mutex& cacheMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::map<sqlite3*, PooledConnection*>& liveConnections()
{
    static auto* connections = new std::map<sqlite3*, PooledConnection*>;
    return *connections;
}

sqlite3* handleOf(Poco::Data::SQLite::SessionImpl& session)
{
    return Poco::AnyCast<sqlite3*>(session.getProperty("handle"));
}

// The framework's SQLite connection owning the cached statements made on it;
// they are destroyed before the connection closes.
class PooledConnection : public Poco::Data::SQLite::SessionImpl {
public:
    PooledConnection(const std::string& fileName, std::size_t loginTimeout) : SessionImpl(fileName, loginTimeout)
    {
        enlist();
    }

    ~PooledConnection() override { dropStatements(); }

    void open(const std::string& connect) override
    {
        dropStatements();
        SessionImpl::open(connect);
        enlist();
    }

    void close() override
    {
        dropStatements();
        SessionImpl::close();
    }

    // Under the cache lock. A statement handed out again gets a fresh
    // implementation: the bindings and result targets of its previous user are
    // gone. (The framework compiles a statement again at every execution
    // anyway, so nothing compiled is lost.)
    CachedStatement cachedStatement(const std::string& sql)
    {
        CachedStatement& statement = _statements[sql];
        if (statement)
            *statement = Poco::Data::Statement(createStatementImpl());
        else
            statement = std::make_shared<Poco::Data::Statement>(createStatementImpl());
        *statement << sql;
        return statement;
    }

    // Under the cache lock: hands the statements to the caller, who destroys
    // them after releasing the lock.
    DroppedStatements takeStatements()
    {
        DroppedStatements taken;
        taken.statements.swap(_statements);
        taken.kept.swap(_kept);
        return taken;
    }

    // Under the cache lock.
    std::shared_ptr<KeptStatement>& kept(const std::string& sql) { return _kept[sql]; }

private:
    void enlist()
    {
        std::lock_guard<std::mutex> lock(cacheMutex());
        _handle = handleOf(*this);
        if (_handle)
            liveConnections()[_handle] = this;
    }

    void dropStatements()
    {
        DroppedStatements doomed;
        {
            std::lock_guard<std::mutex> lock(cacheMutex());
            auto found = liveConnections().find(_handle);
            if (found != liveConnections().end() && found->second == this)
                liveConnections().erase(found);
            _handle = nullptr;
            doomed = takeStatements();
        }
    }

    sqlite3* _handle = nullptr;
    StatementMap _statements;
    KeptMap _kept;
};

PooledConnection* pooledConnectionOf(sqlite3* db)
{
    auto found = liveConnections().find(db);
    return db && found != liveConnections().end() ? found->second : nullptr;
}

class PooledConnector : public Poco::Data::Connector {
public:
    const std::string& name() const override { return kPooledSqliteConnector; }
    Poco::AutoPtr<Poco::Data::SessionImpl> createSession(const std::string& connectionString,
                                                         std::size_t timeout) override
    {
        return Poco::AutoPtr<Poco::Data::SessionImpl>(new PooledConnection(connectionString, timeout));
    }
};

} // namespace

void registerPooledSqliteConnector()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Poco::Data::SQLite::Connector::registerConnector();
        Poco::Data::SessionFactory::instance().add(new PooledConnector);
    });
}

CachedStatement getCachedStatement(Poco::Data::Session& session, const std::string& sql)
{
    sqlite3* db = sqliteHandleOf(session);
    {
        std::lock_guard<std::mutex> lock(cacheMutex());
        auto found = liveConnections().find(db);
        if (db && found != liveConnections().end())
            return found->second->cachedStatement(sql);
    }
    auto statement = std::make_shared<Poco::Data::Statement>(session);
    *statement << sql;
    return statement;
}

std::shared_ptr<KeptStatement> takeKeptStatement(sqlite3* db, const std::string& sql,
                                                 std::shared_ptr<KeptStatement> (*compile)(sqlite3*,
                                                                                           const std::string&))
{
    {
        std::lock_guard<std::mutex> lock(cacheMutex());
        PooledConnection* connection = pooledConnectionOf(db);
        if (!connection)
            return nullptr;
        std::shared_ptr<KeptStatement>& kept = connection->kept(sql);
        if (kept) {
            if (kept->inUse)
                return nullptr;
            kept->inUse = true;
            return kept;
        }
    }
    // Compiled outside the lock: it may wait for a busy database.
    std::shared_ptr<KeptStatement> compiled = compile(db, sql);
    std::lock_guard<std::mutex> lock(cacheMutex());
    PooledConnection* connection = pooledConnectionOf(db);
    if (!connection)
        return compiled; // dropped meanwhile: used once and finalised
    std::shared_ptr<KeptStatement>& kept = connection->kept(sql);
    if (!kept)
        kept = compiled;
    compiled->inUse = true;
    return compiled;
}

void returnKeptStatement(const std::shared_ptr<KeptStatement>& kept)
{
    std::lock_guard<std::mutex> lock(cacheMutex());
    kept->inUse = false;
}

void clearSessionStatements(Poco::Data::SessionImpl* sessionImpl)
{
    sqlite3* db = sqliteHandleOf(sessionImpl);
    DroppedStatements doomed;
    {
        std::lock_guard<std::mutex> lock(cacheMutex());
        auto found = liveConnections().find(db);
        if (db && found != liveConnections().end())
            doomed = found->second->takeStatements();
    }
}

void clearStatementCache()
{
    std::vector<DroppedStatements> doomed;
    {
        std::lock_guard<std::mutex> lock(cacheMutex());
        for (auto& [handle, connection] : liveConnections())
            doomed.push_back(connection->takeStatements());
    }
}

} // namespace zarv::data
