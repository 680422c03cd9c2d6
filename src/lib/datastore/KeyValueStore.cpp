/*
 * Keeps named texts in a two-column table with one row per key. Each write or delete runs in a
 * transaction of its own, while a read is a single SELECT. In these operations a Poco exception
 * becomes the store's last error and a false result, unless setValue is told to throw.
 */
#include "datastore/KeyValueStore.h"

#include "datastore/StoreOperation.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <Poco/Nullable.h>

using namespace Poco::Data::Keywords;

namespace zarv::data {

namespace {
const std::string kTable = "KeyValue";
}

KeyValueStore::KeyValueStore(Poco::Data::Session* session) : BaseStore(session) {}

void KeyValueStore::getTableNames(std::vector<std::string>& names) { names.push_back(kTable); }

int KeyValueStore::getLatestVersion(const std::string&) { return 1; }

void KeyValueStore::createSchema(const std::string&) {
    session() << "CREATE TABLE KeyValue (Key TEXT, Value TEXT, UNIQUE(Key))", now;
}

void KeyValueStore::upgradeSchema(const std::string&, int) {}

bool KeyValueStore::getValue(const std::string& key, std::string& value, const std::string& defaultValue) {
    // Set first, so a failed read leaves the default too and not the caller's old text.
    value = defaultValue;
    try {
        // Nullable tells a NULL column from a stored empty text, which is returned as it is.
        Poco::Nullable<std::string> stored;
        // Read at every catalog write (the dirty mark), so kept compiled.
        selectRow(session(), "SELECT Value FROM KeyValue WHERE Key = ?", stored, dbText(key));
        if (!stored.isNull()) {
            value = stored.value();
        }
        return true;
    } catch (const Poco::Exception& e) {
        setLastError(e);
        return false;
    }
}

bool KeyValueStore::setValue(const std::string& key, const std::string& value, bool rethrow) {
    try {
        PocoTransactionHelper transaction(session());
        // REPLACE relies on the UNIQUE(Key) of createSchema: without it, a second write of a key
        // would add a second row.
        session() << "INSERT OR REPLACE INTO KeyValue(Key, Value) VALUES(?, ?)", bind(dbText(key)),
            bind(dbText(value)), now;
        transaction.commit();
        return true;
    } catch (const Poco::Exception& e) {
        if (rethrow) {
            // The copy has the base type, so a caller must catch Poco::Exception and not a
            // subclass.
            throw Poco::Exception(e);
        }
        setLastError(e);
        return false;
    }
}

bool KeyValueStore::deleteValue(const std::string& key) {
    try {
        PocoTransactionHelper transaction(session());
        // A key without a row deletes nothing and still gives true.
        session() << "DELETE FROM KeyValue WHERE Key =?", bind(dbText(key)), now;
        transaction.commit();
        return true;
    } catch (const Poco::Exception& e) {
        setLastError(e);
        return false;
    }
}

} // namespace zarv::data
