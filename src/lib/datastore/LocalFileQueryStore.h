#pragma once

#include "datastore/FileInfoStore.h"

#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace zarv::data {

// A file row as the UI's file browser shows it: with its plan's and its file
// type's names.
class LocalFileInfo : public FileInfo {
public:
    std::string backupPlanName;
    std::string fileTypeName; // empty when the file type is unknown
};

extern const std::string kLocalFileQueryColumns;

} // namespace zarv::data

namespace zarv {

// One page of the file list and the number of files matching its filters.
struct LocalFilePage {
    std::list<data::LocalFileInfo> files;
    std::int32_t totalFileCount = 0;
};

} // namespace zarv

namespace zarv::data {

// Read-only queries over "FileInfo" joined with "BackupPlan" and "FileType";
// owns no table. A file whose plan is missing is never listed.
class LocalFileQueryStore : public BaseStore {
public:
    using LocalFileList = std::list<LocalFileInfo>;
    using Query = std::map<std::string, std::string>;

    explicit LocalFileQueryStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    // The entries whose path is one of their plan's include rules (or such a
    // rule followed by a backslash).
    bool getFilesMatchingRules(LocalFileList& out);
    bool getPlanRootEntries(const std::string& backupPlanGUID, LocalFileList& out);
    // Children with a version, or whose latest backup was skipped for size.
    bool getBackedUpOrSkippedChildren(const std::string& parentFileInfoGUID, LocalFileList& out);
    bool getChildrenWithMinVersions(const std::string& parentFileInfoGUID, LocalFileList& out);

    // The statements a page of the local files view runs per plan or per folder.
    static const std::string kPlanRootEntriesQuery;
    static const std::string kBackedUpOrSkippedChildrenQuery;
    static const std::string kChildrenWithMinVersionsQuery;

    // The filtered, ordered page of files the query asks for, with the count
    // of every matching file. Parameters: fileType, path/name/plan
    // Matches/Contains/BeginsWith/EndsWith ('%' and '_' in a value act as
    // wildcards), mdateEquals/Before/After ("%Y-%m-%dT%H:%M:%S%z", clock time
    // taken as UTC), numVersions (default 1), orderBy, sortOrder,
    // numberOfRecords (default 50), recordOffset (default 0). An empty plan
    // GUID lists every plan. A number that is not a decimal int throws
    // boost::bad_lexical_cast; the page is only changed on success.
    bool queryFiles(const Query& query, const std::string& backupPlanGUID, LocalFilePage& page);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::LocalFileInfo> {
public:
    static std::size_t size() { return 15; }
    static void bind(std::size_t pos, const zarv::data::LocalFileInfo& info, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir);
    static void prepare(std::size_t pos, const zarv::data::LocalFileInfo& info, AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, zarv::data::LocalFileInfo& info, const zarv::data::LocalFileInfo& defaults,
                        AbstractExtractor::Ptr extractor);
};

} // namespace Poco::Data
