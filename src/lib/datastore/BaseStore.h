#pragma once

#include "sqliteutils/ColumnBinding.h"
#include "sqliteutils/PocoTransactionHelper.h"

#include <string>
#include <vector>

namespace Poco {
class Exception;
}
namespace Poco::Data {
class Session;
}

namespace zarv::data {

// Base of every table store: a short-lived object on the caller's session
// (not owned; it must outlive the store). Store operations return false on
// failure and keep the text and code of the exception that ended them.
//
// Every writing operation follows one pattern:
//   try { PocoTransactionHelper guard(session()); ...statements...; guard.commit(); return true; }
//   catch (const Poco::Exception& e) { setLastError(e); return false; }
class BaseStore {
public:
    explicit BaseStore(Poco::Data::Session* session);
    BaseStore(const BaseStore&) = delete;
    BaseStore& operator=(const BaseStore&) = delete;

    // Appends the names of the tables this store owns, in creation order.
    virtual void getTableNames(std::vector<std::string>& names) = 0;
    // Schema version the code expects for `table`.
    virtual int getLatestVersion(const std::string& table) = 0;
    // Creates version 1 of `table` (with its indexes); throws on failure.
    virtual void createSchema(const std::string& table) = 0;
    // Turns version (version - 1) of `table` into `version`; throws on failure.
    virtual void upgradeSchema(const std::string& table, int version) = 0;
    virtual ~BaseStore();
    // Brings every table to its latest version in one transaction: a new table
    // runs createSchema, then every upgrade step; the version row is written
    // after a table's last step. False (everything rolled back) on failure.
    virtual bool initialize();

    // Logs the exception, then keeps its message and code.
    void setLastError(const Poco::Exception& e);
    const std::string& getLastError() const { return lastError; }
    int getLastErrorCode() const { return lastErrorCode; }
    // Takes over the last error of a store this one delegated to.
    void copyLastError(const BaseStore& other);

protected:
    Poco::Data::Session& session() const { return *_session; }

    Poco::Data::Session* _session;
    std::string lastError;
    int lastErrorCode = 0;
};

} // namespace zarv::data
