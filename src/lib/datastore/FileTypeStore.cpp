/*
 * Stores the known file types and their extensions in two tables and answers lookups by ID, name,
 * extension or plan. A new database is filled by loadFileTypeDefinitions, from the definitions
 * file or from the built-in list. Types are written before extensions, because an extension row
 * needs the ID that the database gave its type. Reading goes the same way: the type rows come
 * first, then one further query per type joins its extensions into a string.
 */
#include "datastore/FileTypeStore.h"

#include "datastore/FileTypeDefinitions.h"
#include "datastore/StoreOperation.h"
#include "utils/Folders.h"
#include "utils/Logging.h"

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include <fstream>
#include <sstream>

using namespace Poco::Data::Keywords;

namespace zarv::data {

namespace {

const std::string kFileTypeTable = "FileType";
const std::string kFileExtensionTable = "FileExtension";
// The order in which TypeHandler<FileType> binds and extracts. ID and extensions are not among
// these columns, so the reads fill them in separately.
const std::string kTypeColumns = "name, replicationDelta, defaultVersionPolicyType, defaultVersionPolicyParams";
const std::string kInsertType = "INSERT INTO FileType(" + kTypeColumns + ") VALUES (?, ?, ?, ?)";

// The extensions stand beside the type because kInsertType does not write FileType::extensions;
// storeBuiltInTypes stores them in a second step.
struct BuiltInType {
    FileType type;
    const char* extensions;
};

// Stored when the definitions file is absent.
const BuiltInType kBuiltInTypes[] = {
    {FileType("Movies", "", 2, "1", -1), "mov;wmv;flv;divx"},
    {FileType("Music", "", 2, "1", -1), "mp3;ra;wav;aac;m4a;aiff;wma"},
    {FileType("Office Documents", "", 4, "", 0), "doc;docx;xls;xlsx;ppt;pptx"},
};

// Splits at ";", adjacent separators counting as one.
std::vector<std::string> splitExtensions(const std::string& text)
{
    // Starts with one empty piece, so the result is never an empty list. "mov;;wmv" gives "mov"
    // and "wmv": the second ";" finds the last piece still empty and adds no other.
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (c != ';')
            pieces.back() += c;
        else if (!pieces.back().empty())
            pieces.emplace_back();
    }
    return pieces;
}

bool fileExists(const std::string& path)
{
    try {
        // The path is empty when the common data folder is unknown; that counts as an absent file
        // and leads to the built-in types.
        return !path.empty() && Poco::File(path).exists();
    } catch (const Poco::Exception&) {
        return false; // an error while checking counts as absent
    }
}

bool readText(const std::string& path, std::string& text, std::string& errors)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file is
    // reported as unreadable too.
    if (!in || !(content << in.rdbuf())) {
        errors = "cannot read " + path;
        return false;
    }
    text = content.str();
    return true;
}

} // namespace

FileType::FileType(const std::string& name, const std::string& extensions, Poco::Int32 defaultVersionPolicyType,
                   const std::string& defaultVersionPolicyParams, Poco::Int32 replicationDelta)
    : name(name),
      extensions(extensions),
      defaultVersionPolicyType(defaultVersionPolicyType),
      defaultVersionPolicyParams(defaultVersionPolicyParams),
      replicationDelta(replicationDelta)
{
}

// Compares whole pieces, case included: in "doc;docx", "docx" fails against the piece at 0, then
// matches the one at 4, while "do" matches neither. After a trailing ";" `start` equals the
// length, which compare() still accepts as an empty piece.
bool FileType::hasExtension(const std::string& extension) const
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = extensions.find(';', start);
        if (extensions.compare(start, end == std::string::npos ? std::string::npos : end - start, extension) == 0)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

bool FileType::operator==(const FileType& other) const
{
    // Extensions are compared as joined text, so the same ones in another order make two types
    // unequal. So does the ID, which is 0 in a type that was not read from the table.
    return ID == other.ID && name == other.name && extensions == other.extensions &&
           defaultVersionPolicyType == other.defaultVersionPolicyType &&
           defaultVersionPolicyParams == other.defaultVersionPolicyParams && replicationDelta == other.replicationDelta;
}

FileExtension::FileExtension(Poco::Int32 fileTypeID, const std::string& extension)
    : fileTypeID(fileTypeID), extension(extension)
{
}

std::string getFileTypesConfigPath()
{
    const std::string folder = getCommonDataPath();
    if (folder.empty())
        return folder;
    std::string path;
    joinPath(path, folder, "filetypes");
    appendExtension(path, "cfg");
    return path;
}

FileTypeStore::FileTypeStore(Poco::Data::Session* session) : BaseStore(session) {}

void FileTypeStore::getTableNames(std::vector<std::string>& names)
{
    names.push_back(kFileTypeTable);
    names.push_back(kFileExtensionTable);
}

int FileTypeStore::getLatestVersion(const std::string&) { return 1; }

void FileTypeStore::createSchema(const std::string& table)
{
    // Creates just the table asked for; a name other than these two does nothing.
    if (table == kFileTypeTable) {
        // UNIQUE(name) lets getFileTypeByName expect at most one row, and makes storeFileTypes
        // fail when the definitions name a type twice. Unlike the column of the selection rules,
        // defaultVersionPolicyParams accepts NULL.
        session() << "CREATE TABLE IF NOT EXISTS FileType (ID INTEGER PRIMARY KEY ASC AUTOINCREMENT NOT NULL, name "
                     "TEXT NOT NULL, replicationDelta INT NOT NULL, defaultVersionPolicyType INT DEFAULT 0 NOT "
                     "NULL,defaultVersionPolicyParams TEXT DEFAULT '',UNIQUE(name) )",
            now;
    } else if (table == kFileExtensionTable) {
        // Several types may share an extension, but one type cannot hold it twice: storing
        // "mov;mov" fails as a whole.
        session() << "CREATE TABLE IF NOT EXISTS FileExtension (ID INTEGER PRIMARY KEY ASC AUTOINCREMENT NOT NULL, "
                     "fileTypeID INT NOT NULL, extension TEXT NOT NULL, UNIQUE(fileTypeID, extension) )",
            now;
    }
}

void FileTypeStore::upgradeSchema(const std::string&, int) {}

// Common part of the list reads. `sql` must select the type's ID first and then kTypeColumns, and
// `parameters` fill its placeholders in order.
bool FileTypeStore::selectFileTypes(const std::string& sql, const std::vector<std::string>& parameters,
                                    std::vector<FileType>& types)
{
    // Rows gather here and reach `types` only at the end, so a failure in any query leaves the
    // caller's list as it was.
    std::vector<FileType> read;
    const bool selected = runCatching(*this, [&] {
        std::vector<Poco::Int32> ids;
        Poco::Data::Statement select(session());
        // The first column goes to `ids`, the next four to `read` through the type handler. Both
        // grow by one element per row, so equal indexes belong to the same row.
        select << sql, into(ids), into(read);
        for (const std::string& parameter : parameters)
            select, bind(dbText(parameter));
        select.execute();
        for (std::size_t i = 0; i < read.size(); ++i)
            read[i].ID = ids[i];
    });
    if (!selected)
        return false;
    // One query per type: a list of three types costs four queries in all.
    for (FileType& type : read) {
        if (!getExtensionsForFileType(type.ID, type.extensions))
            return false;
    }
    types.insert(types.end(), read.begin(), read.end());
    return true;
}

bool FileTypeStore::getFileTypes(std::vector<FileType>& types)
{
    return selectFileTypes("SELECT ID, " + kTypeColumns + " FROM FileType", {}, types);
}

namespace {

// Shared by the two lookups by extension. ID exists in both tables and must be qualified in the
// SELECT part; the names in kTypeColumns occur in FileType alone and need no prefix.
const std::string kTypesOfExtension =
    " FROM FileType, FileExtension WHERE FileType.ID = FileExtension.fileTypeID AND FileExtension.extension = ?";

} // namespace

bool FileTypeStore::getFileTypeForExtension(const std::string& extension, std::vector<FileType>& types)
{
    return selectFileTypes("SELECT FileType.ID, " + kTypeColumns + kTypesOfExtension, {extension}, types);
}

bool FileTypeStore::getFileTypeIDForExtension(const std::string& extension, Poco::Int32& id)
{
    return runCatching(*this, [&] {
        // The same join as the list's, so the same first row.
        static const std::string query = "SELECT FileType.ID" + kTypesOfExtension;
        CompiledStatement select(session(), query);
        select.bindAll(dbText(extension));
        // Stays 0 when no row comes. `id` is assigned last, so an exception on the way leaves the
        // caller's value alone.
        Poco::Int32 first = 0;
        if (select.step())
            select.read(first);
        id = first;
    });
}

bool FileTypeStore::getFileType(Poco::Int32 ID, FileType& out)
{
    // Filled apart from `out`, which changes only once the extensions have been read as well.
    FileType type;
    bool found = false;
    if (!runCatching(*this, [&] {
            found = selectRow(session(), "SELECT " + kTypeColumns + " FROM FileType WHERE ID = ?", type, ID);
        }))
        return false;
    // An unknown ID is a success without a result; the caller tells it by out.isValid().
    if (!found)
        return true;
    type.ID = ID;
    if (!getExtensionsForFileType(ID, type.extensions))
        return false;
    out = type;
    return true;
}

bool FileTypeStore::getExtensionsForPlan(const std::string& backupPlanGUID, std::vector<std::string>& extensions)
{
    return runCatching(*this, [&] {
        // Collected first and appended after the query, so a failed read adds nothing. fileTypeID
        // is selected only because the row handler expects two columns.
        std::vector<FileExtension> rows;
        appendRows(session(),
                   "SELECT FileExtension.fileTypeID, extension FROM FileExtension, FileTypeSelectionRule WHERE "
                   "FileExtension.fileTypeID = FileTypeSelectionRule.fileTypeID AND "
                   "FileTypeSelectionRule.backupPlanGUID = ?",
                   rows, dbText(backupPlanGUID));
        for (const FileExtension& row : rows)
            extensions.push_back(row.extension);
    });
}

bool FileTypeStore::getExtensionsForFileType(Poco::Int32 fileTypeID, std::string& out)
{
    // Cleared before the query: unlike the other reads, a failure here does not preserve the old
    // content.
    out.clear();
    return runCatching(*this, [&] {
        std::vector<FileExtension> rows;
        appendRows(session(), "SELECT fileTypeID, extension FROM FileExtension WHERE fileTypeID = ?", rows,
                   fileTypeID);
        // The separator goes in front of all but the first: "mov", then "mov;wmv". The query has
        // no ORDER BY, so the order is the database's choice.
        for (const FileExtension& row : rows)
            out += (out.empty() ? "" : ";") + row.extension;
    });
}

bool FileTypeStore::getFileTypeByName(const std::string& name, FileType& out)
{
    return runCatching(*this, [&] {
        Poco::Int32 id = 0;
        if (selectRow(session(), "SELECT ID FROM FileType WHERE name = ?", id, dbText(name))) {
            // Only these three fields are set. The policy fields and extensions keep their former
            // values although `valid` becomes true; use getFileType for a complete type.
            out.ID = id;
            out.name = name;
            out.valid = true;
        }
    });
}

bool FileTypeStore::setExtensionsForFileTypeName(const std::string& name, const std::string& extensions)
{
    return runInTransaction(*this, session(), [&] {
        FileType type;
        // The two cases differ: a failed query ends the transaction with false, whereas an unknown
        // name, which the lookup treats as success, has to be turned into an error here.
        if (!getFileTypeByName(name, type))
            return false;
        if (!type.isValid())
            throw Poco::NotFoundException("no file type named '" + name + "'");
        std::vector<FileExtension> rows;
        for (const std::string& piece : splitExtensions(extensions))
            rows.emplace_back(type.ID, piece);
        // Binding a vector runs the INSERT once per element. `use` keeps a reference, so `rows`
        // must live until `now` has executed the statement.
        session() << "INSERT INTO FileExtension(fileTypeID, extension) VALUES (?, ?)", use(rows), now;
        return true;
    });
}

// Two steps, since setExtensionsForFileTypeName finds a type by name and needs its row to exist.
// For "Movies" the second step adds four rows: mov, wmv, flv and divx. The first failure there
// ends the loop, and the types after it get no extensions.
bool FileTypeStore::storeBuiltInTypes()
{
    const bool stored = runInTransaction(*this, session(), [&] {
        for (const BuiltInType& builtIn : kBuiltInTypes)
            session() << kInsertType, bind(builtIn.type), now;
    });
    if (!stored)
        return false;
    for (const BuiltInType& builtIn : kBuiltInTypes) {
        if (!setExtensionsForFileTypeName(builtIn.type.name, builtIn.extensions))
            return false;
    }
    return true;
}

bool FileTypeStore::storeFileTypes(const std::vector<FileType>& types)
{
    // One execution bound to the whole list: the framework refuses an empty
    // list, so a file without an acceptable entry fails here.
    return runInTransaction(*this, session(), [&] { session() << kInsertType, bind(types), now; });
}

// Meant for empty tables: it inserts without looking for existing rows, so a second run would
// collide with the unique names.
bool FileTypeStore::loadFileTypeDefinitions()
{
    const std::string path = getFileTypesConfigPath();
    if (!fileExists(path)) {
        logTracef("FileTypes config file not found: %s", path.c_str());
        return storeBuiltInTypes();
    }
    logTracef("FileTypes config file exists: %s", path.c_str());
    std::string text;
    std::string errors;
    FileTypeDefinitions definitions;
    // The text is parsed only if it could be read, and either failure leaves its message in
    // `errors`. Both end in success with no types stored; the built-in ones serve only for an
    // absent file.
    if (!readText(path, text, errors) || !parseFileTypeDefinitions(text, definitions, errors)) {
        logTracef("Failed to parse configuration file: %s", errors.c_str());
        return true;
    }
    if (!storeFileTypes(definitions.types))
        return false;
    // Each list is stored by its own call, so one that fails does not stop those after it.
    for (const auto& [name, extensions] : definitions.extensionLists) {
        logTracef("setExtensionsForFileTypeName(\"%s\", \"%s\")", name.c_str(), extensions.c_str());
        setExtensionsForFileTypeName(name, extensions); // a failure shows only as missing extensions
    }
    return true;
}

} // namespace zarv::data

namespace Poco::Data {

using zarv::data::FileExtension;
using zarv::data::FileType;

// replicationDelta is the second column but the last constructor argument; follow kTypeColumns
// here, not the constructor.
void TypeHandler<FileType>::bind(std::size_t pos, const FileType& type, AbstractBinder::Ptr binder,
                                 AbstractBinder::Direction dir)
{
    zarv::data::ColumnWriter(pos, binder, dir)
        << type.name << type.replicationDelta << type.defaultVersionPolicyType << type.defaultVersionPolicyParams;
}

void TypeHandler<FileType>::prepare(std::size_t pos, const FileType& type, AbstractPreparator::Ptr preparator)
{
    zarv::data::ColumnPreparer(pos, preparator)
        << type.name << type.replicationDelta << type.defaultVersionPolicyType << type.defaultVersionPolicyParams;
}

// Leaves ID and extensions alone. selectFileTypes and getFileType fill them in afterwards, so a
// type is already valid before it is complete.
void TypeHandler<FileType>::extract(std::size_t pos, FileType& type, const FileType&,
                                    AbstractExtractor::Ptr extractor)
{
    const FileType fresh;
    zarv::data::ColumnReader(pos, extractor)
        .read(type.name, fresh.name)
        .read(type.replicationDelta, fresh.replicationDelta)
        .read(type.defaultVersionPolicyType, fresh.defaultVersionPolicyType)
        .read(type.defaultVersionPolicyParams, fresh.defaultVersionPolicyParams);
    type.valid = true;
}

// The two columns of the INSERT in setExtensionsForFileTypeName, in its order; the row's own ID is
// left to the database.
void TypeHandler<FileExtension>::bind(std::size_t pos, const FileExtension& extension, AbstractBinder::Ptr binder,
                                      AbstractBinder::Direction dir)
{
    zarv::data::ColumnWriter(pos, binder, dir) << extension.fileTypeID << extension.extension;
}

void TypeHandler<FileExtension>::prepare(std::size_t pos, const FileExtension& extension,
                                         AbstractPreparator::Ptr preparator)
{
    zarv::data::ColumnPreparer(pos, preparator) << extension.fileTypeID << extension.extension;
}

// Expects fileTypeID before extension, so every SELECT that fills a FileExtension has to list them
// that way.
void TypeHandler<FileExtension>::extract(std::size_t pos, FileExtension& extension, const FileExtension&,
                                         AbstractExtractor::Ptr extractor)
{
    const FileExtension fresh;
    zarv::data::ColumnReader(pos, extractor)
        .read(extension.fileTypeID, fresh.fileTypeID)
        .read(extension.extension, fresh.extension);
    extension.valid = true;
}

} // namespace Poco::Data
