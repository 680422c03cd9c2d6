/*
 * Lists backed-up files with the names of their plan and file type. The fixed queries and the
 * filtered page share one SELECT, whose column order the TypeHandler at the end relies on to fill
 * each LocalFileInfo. For a page, FileQueryFilter turns the text parameters into a WHERE clause
 * and a matching list of values, and the same filter object then serves both the row statement and
 * the count, so the two can't disagree about what matches. Statements number their placeholders by
 * position, so the order in which values are added is the order in which they must be bound.
 */
#include "datastore/LocalFileQueryStore.h"

#include "datastore/StoreOperation.h"

#include <Poco/Bugcheck.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <boost/lexical_cast.hpp>

#include <variant>
#include <vector>

using namespace Poco::Data::Keywords;

namespace zarv::data {

// Defined before the statements built from it.
const std::string kLocalFileQueryColumns =
    "FileInfo.fileInfoGUID, FileInfo.backupPlanGUID, BackupPlan.name, FileInfo.fileTypeID, FileType.name, "
    "FileInfo.sourcePath, FileInfo.name, FileInfo.type, FileInfo.status, FileInfo.parentFileInfoGUID, "
    "FileInfo.latestFileVersionNum, FileInfo.numVersions, FileInfo.lastModifiedDate, FileInfo.latestSkippedFlag, "
    "FileInfo.doNotSkipFlag";

namespace {

// The LEFT JOIN keeps a file whose type has no row in FileType, while the INNER JOIN drops a file
// without a plan.
const std::string kJoin = " FROM FileInfo INNER JOIN BackupPlan ON FileInfo.backupPlanGUID = BackupPlan.backupPlanGUID "
                          "LEFT JOIN FileType ON FileInfo.filetypeID = FileType.ID";
// Built during static initialization, as are the query constants further down that start with it.
// They must stay below it in this file, because initialization follows the order of definition.
const std::string kSelect = "SELECT " + kLocalFileQueryColumns + kJoin;
const std::string kDateFormat = "%Y-%m-%dT%H:%M:%S%z";
// Given a fixed integer type so that it goes into Value as its 32-bit alternative.
constexpr std::int32_t kFolder = FileInfo::Folder;
constexpr std::int64_t kSecondsPerDay = 86400;

using Value = std::variant<std::string, std::int32_t, std::int64_t>;

// A filter whose value is a text, turned into the pattern prefix + value + suffix.
struct TextFilter {
    const char* parameter;
    const char* clause;
    const char* prefix;
    const char* suffix;
    bool excludesFolders; // the clause begins with "FileInfo.type <> ?"
};

// Each row is tested on its own, so several parameters in one query narrow the result together.
// For example, nameBeginsWith "rep" binds the folder type and then "rep%", which finds the file
// "report.txt" but not a folder "reports".
const TextFilter kFileFilters[] = {
    {"fileType", " AND FileInfo.fileTypeID = ?", "", "", false},
    {"pathMatches", " AND FileInfo.sourcePath = ?", "", "", false},
    {"pathContains", " AND FileInfo.sourcePath LIKE ?", "%", "%", false},
    {"pathBeginsWith", " AND FileInfo.sourcePath LIKE ?", "", "%", false},
    {"pathEndsWith", " AND FileInfo.sourcePath LIKE ?", "%", "", false},
    {"nameMatches", " AND FileInfo.type <> ? AND FileInfo.name = ?", "", "", true},
    {"nameContains", " AND FileInfo.type <> ? AND FileInfo.name LIKE ?", "%", "%", true},
    {"nameBeginsWith", " AND FileInfo.type <> ? AND FileInfo.name LIKE ?", "", "%", true},
    {"nameEndsWith", " AND FileInfo.type <> ? AND FileInfo.name LIKE ?", "%", "", true},
};

const TextFilter kPlanFilters[] = {
    {"planMatches", " AND BackupPlan.name = ?", "", "", false},
    {"planContains", " AND BackupPlan.name LIKE ?", "%", "%", false},
    {"planBeginsWith", " AND BackupPlan.name LIKE ?", "", "%", false},
    {"planEndsWith", " AND BackupPlan.name LIKE ?", "%", "", false},
};

struct OrderClause {
    const char* orderBy;
    // Only this column takes the requested direction; followingKeys has none, so it sorts
    // ascending and settles ties.
    const char* firstKey;
    const char* followingKeys;
};

const OrderClause kOrders[] = {
    {"name", "FileInfo.name", ", FileInfo.sourcePath"},
    {"path", "FileInfo.sourcePath", ", FileInfo.name"},
    {"plan", "BackupPlan.name", ", FileInfo.sourcePath, FileInfo.name"},
    {"fileType", "FileType.name", ", FileInfo.sourcePath, FileInfo.name"},
    {"mdate", "FileInfo.lastModifiedDate", ", FileInfo.sourcePath, FileInfo.name"},
    {"numVersions", "FileInfo.numVersions", ", FileInfo.sourcePath, FileInfo.name"},
};

// The WHERE clause of the results and the count, with its values in order.
class FileQueryFilter {
public:
    // Each step appends its SQL and its values together, so the steps can change places without
    // breaking the binding.
    FileQueryFilter(const LocalFileQueryStore::Query& query, const std::string& backupPlanGUID) : query_(query) {
        if (!backupPlanGUID.empty()) {
            add(" AND FileInfo.backupPlanGUID = ?", {backupPlanGUID});
        }
        addTextFilters(kFileFilters);
        addDateFilters();
        addTextFilters(kPlanFilters);
        // Applied even when the query doesn't ask for it: by default a file without versions is
        // left out, and "0" brings it in.
        add(" AND FileInfo.numVersions >= ?", {number("numVersions", 1)});
    }

    const std::string& clause() const { return clause_; }

    void bindTo(Poco::Data::Statement& statement) const {
        // Binds in the order of the placeholders. A statement that has more of its own must put
        // them after the clause and bind them after this call.
        for (const Value& value : values_) {
            std::visit([&statement](const auto& v) { bindValue(statement, v); }, value);
        }
    }

    // Null means that the parameter is absent. One that is present but empty still filters:
    // pathContains "" becomes the pattern "%%", while pathMatches "" asks for an empty path.
    const std::string* find(const std::string& parameter) const {
        const auto found = query_.find(parameter);
        return found == query_.end() ? nullptr : &found->second;
    }

    // The default covers only an absent parameter; an empty text is present and fails the
    // conversion like any other non-number.
    std::int32_t number(const std::string& parameter, std::int32_t absent) const {
        const std::string* text = find(parameter);
        return text ? boost::lexical_cast<std::int32_t>(*text) : absent;
    }

private:
    // Uses bind and not use, because bind keeps a copy: the text made by dbText is gone before the
    // statement executes.
    static void bindValue(Poco::Data::Statement& statement, const std::string& text) { statement, bind(dbText(text)); }
    static void bindValue(Poco::Data::Statement& statement, std::int32_t number) { statement, bind(number); }
    static void bindValue(Poco::Data::Statement& statement, std::int64_t number) { statement, bind(number); }

    // The clause must hold exactly as many placeholders as there are values, or all later values
    // would move to the wrong place.
    void add(const std::string& clause, std::vector<Value> values) {
        clause_ += clause;
        values_.insert(values_.end(), values.begin(), values.end());
    }

    // Taking the array by reference keeps its length N, so a row added to a table is picked up
    // without a count to update.
    template <std::size_t N>
    void addTextFilters(const TextFilter (&filters)[N]) {
        for (const TextFilter& filter : filters) {
            if (const std::string* value = find(filter.parameter)) {
                const std::string pattern = filter.prefix + *value + filter.suffix;
                if (filter.excludesFolders) {
                    // The folder type comes first because "FileInfo.type <> ?" stands before the
                    // name test in these clauses.
                    add(filter.clause, {kFolder, pattern});
                } else {
                    add(filter.clause, {pattern});
                }
            }
        }
    }

    void addDateFilters() {
        if (const std::string* text = find("mdateEquals")) {
            const std::int64_t from = seconds(*text);
            // Covers 86400 seconds from the given clock time, which is not rounded down to
            // midnight; BETWEEN takes in both ends.
            add(" AND FileInfo.lastModifiedDate BETWEEN ? AND ?", {from, from + kSecondsPerDay});
        }
        if (const std::string* text = find("mdateBefore")) {
            add(" AND FileInfo.lastModifiedDate < ?", {seconds(*text)});
        }
        if (const std::string* text = find("mdateAfter")) {
            add(" AND FileInfo.lastModifiedDate > ?", {seconds(*text)});
        }
    }

    // The clock time as written, taken as UTC (the zone is parsed, not applied).
    static std::int64_t seconds(const std::string& text) {
        // For example, "2024-03-01T10:00:00+0200" is taken as 10:00 UTC, not 08:00, since zone is
        // filled and then left alone.
        Poco::DateTime date;
        int zone = 0;
        Poco::DateTimeParser::parse(kDateFormat, text, date, zone);
        return toDbSeconds(date);
    }

    // A reference, so the query map has to outlive the filter.
    const LocalFileQueryStore::Query& query_;
    std::string clause_;
    std::vector<Value> values_;
};

// For example, orderBy "name" with sortOrder "descending" gives " ORDER BY FileInfo.name DESC,
// FileInfo.sourcePath". The parameters only choose among fixed texts and are never put into the
// SQL themselves.
std::string orderClause(const FileQueryFilter& filter) {
    const std::string* sortOrder = filter.find("sortOrder");
    // Only the exact text "descending" reverses the order; an absent or different value sorts
    // ascending.
    const std::string direction = sortOrder && *sortOrder == "descending" ? "DESC" : "ASC";
    const std::string* orderBy = filter.find("orderBy");
    const std::string key = orderBy ? *orderBy : "path";
    for (const OrderClause& order : kOrders) {
        if (key == order.orderBy) {
            return std::string(" ORDER BY ") + order.firstKey + " " + direction + order.followingKeys;
        }
    }
    // An orderBy that isn't in the table gives no ORDER BY, which leaves the row order to SQLite.
    return "";
}

} // namespace


LocalFileQueryStore::LocalFileQueryStore(Poco::Data::Session* session) : BaseStore(session) {}

// Reports no table, which is why the other schema methods have nothing to do.
void LocalFileQueryStore::getTableNames(std::vector<std::string>&) {}

int LocalFileQueryStore::getLatestVersion(const std::string&) { return 0; }

void LocalFileQueryStore::createSchema(const std::string&) {}

void LocalFileQueryStore::upgradeSchema(const std::string&, int) {}

bool LocalFileQueryStore::getFilesMatchingRules(LocalFileList& out) {
    return runCatching(*this, [&] {
        // The subquery looks at the rules of the plan that owns the row, so another plan's rule
        // doesn't count. An include rule "/home/a" matches the paths "/home/a" and "/home/a/", but
        // nothing below them.
        appendRows(session(),
                   kSelect + " WHERE FileInfo.sourcePath in (select rule || '/' from FileSelectionRule fsr where "
                             "fsr.isExclude=0 and fsr.backupPlanGUID = BackupPlan.backupPlanGUID    union     select "
                             "rule from FileSelectionRule fsr where fsr.isExclude=0 and fsr.backupPlanGUID = "
                             "BackupPlan.backupPlanGUID) ",
                   out);
    });
}

// The unary + keeps the planner on the parent index (the few roots) instead
// of the plan's (backupPlanGUID, sourcePath) index, every entry of the plan.
const std::string LocalFileQueryStore::kPlanRootEntriesQuery =
    kSelect + " WHERE FileInfo.parentFileInfoGUID is NULL AND +FileInfo.backupPlanGUID = ?";
// A comparison with = never matches NULL, so root entries can't come from this query or the next;
// they need kPlanRootEntriesQuery.
const std::string LocalFileQueryStore::kBackedUpOrSkippedChildrenQuery =
    kSelect + " WHERE FileInfo.parentFileInfoGUID = ? AND (FileInfo.numVersions > 0 OR FileInfo.latestSkippedFlag = 1)";
const std::string LocalFileQueryStore::kChildrenWithMinVersionsQuery =
    kSelect + " WHERE FileInfo.parentFileInfoGUID = ? AND FileInfo.numVersions >= ?";

// Tests neither versions nor the skipped flag, so roots that were never backed up are returned
// too.
bool LocalFileQueryStore::getPlanRootEntries(const std::string& backupPlanGUID, LocalFileList& out) {
    return runCatching(*this, [&] {
        appendRows(session(), kPlanRootEntriesQuery, out, dbText(backupPlanGUID));
    });
}

bool LocalFileQueryStore::getBackedUpOrSkippedChildren(const std::string& parentFileInfoGUID, LocalFileList& out) {
    return runCatching(*this, [&] {
        appendRows(session(), kBackedUpOrSkippedChildrenQuery, out, dbText(parentFileInfoGUID));
    });
}

// With the minimum bound as 1, a child that has no version is left out even if its latest backup
// was skipped, unlike in getBackedUpOrSkippedChildren.
bool LocalFileQueryStore::getChildrenWithMinVersions(const std::string& parentFileInfoGUID, LocalFileList& out) {
    return runCatching(*this, [&] {
        appendRows(session(), kChildrenWithMinVersionsQuery, out,
                   dbText(parentFileInfoGUID), std::int32_t(1));
    });
}

bool LocalFileQueryStore::queryFiles(const Query& query, const std::string& backupPlanGUID, LocalFilePage& page) {
    // A number that does not parse leaves as a bad-cast exception, which is not caught here.
    return runCatching(*this, [&] {
        const FileQueryFilter filter(query, backupPlanGUID);
        // A record count of 50 with an offset of 100 gives the matches 101 to 150. SQLite reads a
        // negative LIMIT as no limit.
        const std::int32_t limit = filter.number("numberOfRecords", 50);
        const std::int32_t offset = filter.number("recordOffset", 0);

        LocalFileList files;
        Poco::Data::Statement results(session());
        // The first condition gives every filter something to follow, since each of them begins
        // with " AND ".
        results << kSelect + " WHERE FileInfo.fileInfoGUID IS NOT NULL" + filter.clause() + orderClause(filter) +
                       " LIMIT ? OFFSET ?";
        filter.bindTo(results);
        // LIMIT and OFFSET are the last two placeholders, so they are bound after the filter's
        // values and in this order.
        results, bind(limit), bind(offset), into(files);
        results.execute();
        // Checks that one execute fetched the whole page.
        poco_assert(results.done());

        std::int32_t count = 0;
        Poco::Data::Statement counting(session());
        // Counts without the LIMIT, so the total covers all pages. FileType can stay out of the
        // join because no filter names one of its columns; BackupPlan is needed for the plan
        // filters and to drop files without a plan.
        counting << "SELECT COUNT(*) FROM FileInfo INNER JOIN BackupPlan ON FileInfo.backupPlanGUID = "
                    "BackupPlan.backupPlanGUID WHERE FileInfo.fileInfoGUID IS NOT NULL" +
                        filter.clause();
        filter.bindTo(counting);
        counting, into(count);
        counting.execute();
        poco_assert(counting.done());

        // Done last, so an exception from either statement leaves the caller's page as it was.
        page.files.swap(files);
        page.totalFileCount = count;
    });
}

} // namespace zarv::data

namespace Poco::Data {

using zarv::data::ColumnPreparer;
using zarv::data::ColumnReader;
using zarv::data::ColumnWriter;
using zarv::data::LocalFileInfo;

namespace {

// Shared by bind and prepare so that both go through the columns alike. The order must match
// kLocalFileQueryColumns and the reads in extract, and a new column also changes the 15 that
// size() returns.
template <class Cursor>
void writeColumns(Cursor&& cursor, const LocalFileInfo& info) {
    cursor << info.fileInfoGUID << info.backupPlanGUID << info.backupPlanName << info.fileTypeID << info.fileTypeName
           << info.sourcePath << info.name << static_cast<Poco::Int32>(info.type) << info.status
           << info.parentFileInfoGUID << info.latestFileVersionNum << info.numVersions << info.lastModifiedDate
           << info.latestSkippedFlag << info.doNotSkipFlag;
}

} // namespace

void TypeHandler<LocalFileInfo>::bind(std::size_t pos, const LocalFileInfo& info, AbstractBinder::Ptr binder,
                                      AbstractBinder::Direction dir) {
    writeColumns(ColumnWriter(pos, binder, dir), info);
}

void TypeHandler<LocalFileInfo>::prepare(std::size_t pos, const LocalFileInfo& info,
                                         AbstractPreparator::Ptr preparator) {
    writeColumns(ColumnPreparer(pos, preparator), info);
}

void TypeHandler<LocalFileInfo>::extract(std::size_t pos, LocalFileInfo& info, const LocalFileInfo& defaults,
                                         AbstractExtractor::Ptr extractor) {
    // The enum goes through an integer, as it does when written, and is cast back once the row is
    // read. The cast doesn't check that the number is a known type.
    Poco::Int32 type = 0;
    ColumnReader(pos, extractor)
        .read(info.fileInfoGUID, defaults.fileInfoGUID)
        .read(info.backupPlanGUID, defaults.backupPlanGUID)
        .read(info.backupPlanName, defaults.backupPlanName)
        .read(info.fileTypeID, defaults.fileTypeID)
        .read(info.fileTypeName, defaults.fileTypeName)
        .read(info.sourcePath, defaults.sourcePath)
        .read(info.name, defaults.name)
        .read(type, static_cast<Poco::Int32>(defaults.type))
        .read(info.status, defaults.status)
        .read(info.parentFileInfoGUID, defaults.parentFileInfoGUID)
        .read(info.latestFileVersionNum, defaults.latestFileVersionNum)
        .read(info.numVersions, defaults.numVersions)
        .read(info.lastModifiedDate, defaults.lastModifiedDate)
        .read(info.latestSkippedFlag, defaults.latestSkippedFlag)
        .read(info.doNotSkipFlag, defaults.doNotSkipFlag);
    info.type = static_cast<zarv::data::FileInfo::Types>(type);
    // Reached only after all columns were read, because an exception on the way would skip it.
    info.valid = true;
}

} // namespace Poco::Data
