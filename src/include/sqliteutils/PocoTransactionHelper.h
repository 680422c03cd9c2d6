#pragma once

#include <functional>
#include <vector>

namespace Poco::Data {
class Session;
}

namespace zarv::data {

// Scope guard of one write operation. Begins an IMMEDIATE transaction unless
// the connection already has one open (then it joins it, and only the outer
// guard commits or rolls back). Whatever is not committed is rolled back when
// the guard ends. Lock conflicts while beginning or committing are retried
// within the budget of sqliteutils/SqliteRetry.h.
class PocoTransactionHelper {
public:
    // Begins at once. Throws Poco::NullPointerException for a session without
    // an implementation and the connector's exception when BEGIN fails.
    explicit PocoTransactionHelper(Poco::Data::Session& session);
    ~PocoTransactionHelper();
    PocoTransactionHelper(const PocoTransactionHelper&) = delete;
    PocoTransactionHelper& operator=(const PocoTransactionHelper&) = delete;

    void begin();
    // Nothing unless this guard began the transaction. Throws
    // Poco::AssertionViolationException "_session.isTransaction()" when the
    // transaction it began is no longer open.
    void commit();
    // Nothing unless this guard began the transaction; never throws.
    void rollback();
    // True while this guard owns a transaction it began itself.
    bool began() const { return _began; }

    // Work that must follow the commit of the transaction open on the
    // session's connection. It is left with the guard that began that
    // transaction, which runs it once its commit succeeded and drops it on
    // rollback. With no transaction open it runs at once. A transaction begun
    // outside a guard drops it: false.
    static bool afterCommit(Poco::Data::Session& session, std::function<void()> work);
    // Work that must follow a rollback of the transaction open on the
    // session's connection (undoing what the rolled-back rows pointed to),
    // dropped when it commits. It is left with the guard that began that
    // transaction, or, for a transaction begun outside a guard, with the
    // connection's rollback and commit hooks. With no transaction open
    // nothing can roll back: the work is dropped.
    static void afterRollback(Poco::Data::Session& session, std::function<void()> work);

private:
    void forget();

    Poco::Data::Session& _session;
    bool _began = false;
    std::vector<std::function<void()>> _afterCommit;
    std::vector<std::function<void()>> _afterRollback;
};

// Runs `work` in a savepoint of the transaction open on the session's
// connection: when it returns false or throws, what it wrote is rolled back
// (the exception is passed on) and the transaction goes on. Returns what
// `work` returned.
bool runInSavepoint(Poco::Data::Session& session, const std::function<bool()>& work);

} // namespace zarv::data
