#pragma once

#include "datastore/BaseStore.h"

#include <Poco/Types.h>

#include <string>
#include <vector>

namespace zarv::data {

// A named kind of file with a default version policy and a copy-count
// adjustment. Version policy types: 1 "NO_VERSIONING", 2 "KEEP_VERSIONS",
// 3 "EVERY_VERSION", 4 "SMART_VERSION", 0 none of these.
class FileType {
public:
    FileType() = default;
    FileType(const std::string& name, const std::string& extensions, Poco::Int32 defaultVersionPolicyType,
             const std::string& defaultVersionPolicyParams, Poco::Int32 replicationDelta);

    Poco::Int32 ID = 0;
    std::string name;
    std::string extensions; // joined with ";", filled by the store's reads
    Poco::Int32 defaultVersionPolicyType = 0;
    std::string defaultVersionPolicyParams;
    Poco::Int32 replicationDelta = 0; // added to a plan's desired copy count
    bool valid = false;               // set when filled from a row

    bool isValid() const { return valid; }
    // Whether one of the ";"-separated extensions equals `extension` exactly.
    bool hasExtension(const std::string& extension) const;
    // Compares every field but valid.
    bool operator==(const FileType& other) const;
    bool operator!=(const FileType& other) const { return !(*this == other); }
};

// One extension of a file type, stored exactly as given.
class FileExtension {
public:
    FileExtension() = default;
    FileExtension(Poco::Int32 fileTypeID, const std::string& extension);

    Poco::Int32 ID = 0; // row id; neither read nor written by the store
    Poco::Int32 fileTypeID = 0;
    std::string extension;
    bool valid = false;
};

// The file-type definitions file "filetypes.cfg" of the all-users data
// folder; empty when that folder is not available.
std::string getFileTypesConfigPath();

// The tables FileType and FileExtension. They are filled once, when a user's
// backup database is created, and only read afterwards.
class FileTypeStore : public BaseStore {
public:
    explicit FileTypeStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // List reads append complete types (ID and extensions filled in); a read
    // whose extension query fails appends nothing.
    bool getFileTypes(std::vector<FileType>& types);
    bool getFileTypeForExtension(const std::string& extension, std::vector<FileType>& types);
    // The ID of the first type getFileTypeForExtension lists, 0 when none
    // has the extension: one kept statement, no extension lists read.
    bool getFileTypeIDForExtension(const std::string& extension, Poco::Int32& id);
    // `out` stays as it was (invalid) when there is no such type.
    bool getFileType(Poco::Int32 ID, FileType& out);
    // Appends the extension of every type the plan's file-type rules select,
    // duplicates included.
    bool getExtensionsForPlan(const std::string& backupPlanGUID, std::vector<std::string>& extensions);
    // The type's extensions joined with ";".
    bool getExtensionsForFileType(Poco::Int32 fileTypeID, std::string& out);
    // Reads the ID of the type with that name into out.ID (and sets valid);
    // `out` stays as it was when there is none.
    bool getFileTypeByName(const std::string& name, FileType& out);
    // Stores the ";"-separated extensions for the named type, all or none.
    bool setExtensionsForFileTypeName(const std::string& name, const std::string& extensions);

    // Fills a new database from "filetypes.cfg", or with the built-in types
    // when there is no such file. A file that is not JSON stores nothing and
    // succeeds; a file without one acceptable entry fails.
    bool loadFileTypeDefinitions();

private:
    bool selectFileTypes(const std::string& sql, const std::vector<std::string>& parameters,
                         std::vector<FileType>& types);
    bool storeBuiltInTypes();
    bool storeFileTypes(const std::vector<FileType>& types);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::FileType> {
public:
    static std::size_t size() { return 4; }
    static void bind(std::size_t pos, const zarv::data::FileType& type, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir);
    static void prepare(std::size_t pos, const zarv::data::FileType& type, AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, zarv::data::FileType& type, const zarv::data::FileType& defaultType,
                        AbstractExtractor::Ptr extractor);
};

template <>
class TypeHandler<zarv::data::FileExtension> {
public:
    static std::size_t size() { return 2; }
    static void bind(std::size_t pos, const zarv::data::FileExtension& extension, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir);
    static void prepare(std::size_t pos, const zarv::data::FileExtension& extension,
                        AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, zarv::data::FileExtension& extension,
                        const zarv::data::FileExtension& defaultExtension, AbstractExtractor::Ptr extractor);
};

} // namespace Poco::Data
