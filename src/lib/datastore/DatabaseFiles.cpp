/*
 * Turns a plain SQLite database into an encrypted one by exporting it into a keyed copy beside it
 * and renaming that copy over the original. The main file is therefore not replaced until the copy
 * is complete and, if asked, the key is stored. OwnConnection does the SQL work on a private
 * connection that is closed before the rename. Two helpers stand apart from this: one tells a
 * plain file by its header, the other builds the "file:" URI a connection opens with.
 */
#include "datastore/DatabaseFiles.h"

#include "sqliteutils/SqlCipher.h"
#include "utils/Logging.h"
#include "utils/SecretStore.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace zarv::data {

namespace {

// A connection of its own on one database file (private cache), closed at
// scope end. It may create files: ATTACH creates the encrypted copy with it.
class OwnConnection {
public:
    explicit OwnConnection(const std::string& path)
    {
        const std::string uri = makeSqliteUri(path, "cache=private");
        if (sqlite3_open_v2(uri.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr) !=
            SQLITE_OK) {
            // sqlite3_open_v2 usually hands back a handle even when it fails, and that handle must
            // still be closed. The null left behind is what isOpen() tests.
            sqlite3_close(_db);
            _db = nullptr;
        }
    }
    ~OwnConnection() { close(); }
    OwnConnection(const OwnConnection&) = delete;
    OwnConnection& operator=(const OwnConnection&) = delete;

    bool isOpen() const { return _db != nullptr; }
    void close()
    {
        if (_db)
            sqlite3_close_v2(_db);
        // Reset so that the destructor after an explicit close() does nothing.
        _db = nullptr;
    }

    // Runs one statement with its parameters bound; steps it to the end.
    void run(const std::string& sql, const std::string& text = {}, const std::string& blob = {})
    {
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(_db, sql.c_str(), -1, &statement, nullptr);
        if (rc == SQLITE_OK && sqlite3_bind_parameter_count(statement) >= 1)
            rc = sqlite3_bind_text(statement, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        if (rc == SQLITE_OK && sqlite3_bind_parameter_count(statement) >= 2)
            rc = sqlite3_bind_blob(statement, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        // SQLITE_OK from the prepare or the last bind enters the loop. Rows are stepped over and
        // dropped until SQLITE_DONE or an error ends it.
        while (rc == SQLITE_OK || rc == SQLITE_ROW)
            rc = sqlite3_step(statement);
        sqlite3_finalize(statement);
        // The message names the statement by its first two words: "ATTACH DATABASE ? AS rekeyed
        // KEY ?" is cut at the space at index 15, giving "ATTACH DATABASE". Without a second space
        // the whole statement is used.
        if (rc != SQLITE_DONE)
            throw std::runtime_error(sql.substr(0, sql.find(' ', 7)) + ": " + sqlite3_errmsg(_db));
    }

    // Gives the first column of the first row, with NULL as an empty string. A statement that
    // yields no row throws, just as a failed one does.
    std::string text(const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        std::string result;
        if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const auto* value = sqlite3_column_text(statement, 0);
            // Copied before the finalize, which frees the memory the column text points to.
            result = value ? reinterpret_cast<const char*>(value) : "";
            sqlite3_finalize(statement);
            return result;
        }
        const std::string error = sqlite3_errmsg(_db);
        sqlite3_finalize(statement);
        throw std::runtime_error(error);
    }

private:
    sqlite3* _db = nullptr;
};

std::function<void(ReplaceStep)>& replaceStepObserver()
{
    static std::function<void(ReplaceStep)> observer;
    return observer;
}

void reachStep(ReplaceStep step)
{
    // Calling an empty std::function would throw, so a missing observer is skipped.
    if (replaceStepObserver())
        replaceStepObserver()(step);
}

// Two digits make one byte: "0aff" becomes 0x0a 0xff, and 40 digits give 20 bytes. A last odd
// digit is ignored.
std::string hexToBytes(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

void removeIfExists(const std::string& path)
{
    Poco::File file(path);
    if (file.exists())
        file.remove();
}

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text; otherwise "%" replaced by "%25" would find its
    // own percent sign again without end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Writes an encrypted copy of the plain database at `path` into `target`
// (same schema, rows, user version and journal mode).
void exportEncrypted(const std::string& path, const std::string& target, const std::string& key)
{
    OwnConnection source(path);
    if (!source.isOpen())
        throw std::runtime_error("failed to connect to database for rekeying");
    const std::string userVersion = source.text("PRAGMA user_version");
    const std::string journalMode = source.text("PRAGMA journal_mode");
    // The key is bound as a blob: the same bytes "PRAGMA hexkey" derives from.
    source.run("ATTACH DATABASE ? AS rekeyed KEY ?", target, hexToBytes(key));
    source.run(cipherPageSizePragma("rekeyed")); // the layout every keyed connection opens with
    source.run("SELECT sqlcipher_export('rekeyed')");
    source.run("PRAGMA rekeyed.user_version = " + std::to_string(std::stoll(userVersion)));
    if (journalMode == "wal")
        source.run("PRAGMA rekeyed.journal_mode = WAL");
    // Detaching closes the copy, so that its content is in the one file that gets renamed.
    source.run("DETACH DATABASE rekeyed");
}

} // namespace

bool rekeyDatabase(const std::string& setName, const std::string& path, const std::string& keyName,
                   const std::string& newKey, bool save)
{
    logTrace("rekeying database '" + path + "'");
    const std::string target = path + ".rekey";
    try {
        if (newKey.empty() || !isValidDatabaseKey(newKey)) {
            logTrace("invalid key for rekeying database '" + path + "'");
            return false;
        }
        // Checked before any file is touched, because without the codec the copy could not be
        // encrypted.
        if (!isCodecAvailable()) {
            logTrace("SQLite page-encryption codec not available: database '" + path + "' stays as it is");
            return false;
        }
        // OwnConnection opens with SQLITE_OPEN_CREATE, so a wrong path would otherwise produce a
        // new empty database.
        if (!Poco::File(path).exists()) {
            logTrace("failed to connect to database for rekeying");
            return false;
        }
        // A copy left by an interrupted run would be attached with its old tables and make the
        // export fail.
        removeIfExists(target);
        exportEncrypted(path, target, newKey);
        // The key is stored before the rename; in the other order, a failed save would leave an
        // encrypted file whose key is lost.
        if (save && !SecretStore(setName).setDatabaseKey(keyName, newKey)) {
            logTrace("Failed to save DB cipher");
            logTrace("Attempting to reset database to unencrypted state:");
            removeIfExists(target); // the original was never changed
            return false;
        }
        // These belong to the plain file. A leftover log would otherwise lie beside the encrypted
        // file under the name SQLite looks for.
        removeIfExists(path + "-wal");
        removeIfExists(path + "-shm");
        reachStep(ReplaceStep::BeforeReplace);
        if (std::rename(target.c_str(), path.c_str()) != 0) {
            // The file at the path is still plain, so the key just stored for it is withdrawn. The
            // throw then leads to the removal of the copy below.
            if (save)
                SecretStore(setName).deleteDatabaseKey(keyName);
            throw std::runtime_error("unable to replace '" + path + "' by its encrypted copy");
        }
        reachStep(ReplaceStep::AfterReplace);
        logTrace("rekeying database '" + path + "' successful, database now encrypted.");
        return true;
    } catch (const Poco::Exception& e) {
        logException(e);
    } catch (const std::exception& e) {
        logTrace(std::string("rekeying database failed: ") + e.what());
    }
    try {
        removeIfExists(target);
    } catch (const Poco::Exception& e) {
        logException(e);
    }
    return false;
}

bool hasPlainSqliteHeader(const std::string& path)
{
    // The explicit length keeps the final NUL in the string; built from the literal alone it would
    // have 15 bytes.
    static const std::string plainHeader("SQLite format 3\0", 16);
    std::ifstream file(path, std::ios::binary);
    std::string header(plainHeader.size(), '\0');
    // A missing file or one shorter than 16 bytes fails the read and gives false.
    return file.read(header.data(), static_cast<std::streamsize>(header.size())) && header == plainHeader;
}

void setReplaceStepObserver(std::function<void(ReplaceStep)> observer)
{
    replaceStepObserver() = std::move(observer);
}

std::string makeSqliteUri(const std::string& path, const std::string& options)
{
    std::string text = path;
    // Percent signs go first: done after "?", the "%3f" just written would turn into "%253f".
    replaceAll(text, "%", "%25");
    replaceAll(text, "?", "%3f");
    replaceAll(text, "#", "%23");
    replaceAll(text, "\\", "/");
    // One pass can leave a pair behind: "///" becomes "//" and needs a second pass to become "/".
    while (text.find("//") != std::string::npos)
        replaceAll(text, "//", "/");
    // Absolute paths get exactly one leading '/': "/var/x.db", "/C:/data/x.db".
    const bool driveLetter = text.size() >= 2 && text[1] == ':';
    if (driveLetter)
        text = "/" + text;
    std::string uri = "file:" + text;
    if (!options.empty())
        uri += "?" + options;
    return uri;
}

} // namespace zarv::data
