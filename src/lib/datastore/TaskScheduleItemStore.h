#pragma once

#include "datastore/BaseStore.h"

#include <Poco/Data/TypeHandler.h>
#include <Poco/DateTime.h>

#include <list>
#include <string>
#include <vector>

namespace zarv::data {

extern const std::string kTaskScheduleItemTable;         // "TaskScheduleItem"
extern const std::string kTaskScheduleItemNameColumn;    // "name"
extern const std::string kTaskScheduleItemLastRunColumn; // "lastrundatetime"
extern const std::string kTaskScheduleItemColumns;       // "name, lastrundatetime"

// When one maintenance task last ran (a row of "TaskScheduleItem").
class TaskScheduleItem {
public:
    bool isValid() const { return valid; }
    // Writes the record to the trace log.
    void logMe() const;

    bool valid = false;
    std::string name;
    Poco::DateTime lastRunDateTime{1985, 1, 1};
};

void logTaskScheduleItems(const std::list<TaskScheduleItem>& items);

// Store of the table "TaskScheduleItem": one row per maintenance task name.
class TaskScheduleItemStore : public BaseStore {
public:
    explicit TaskScheduleItemStore(Poco::Data::Session* session);

    void getTableNames(std::vector<std::string>& names) override;
    int getLatestVersion(const std::string& table) override;
    // Throws when the table cannot be created, so its version is not recorded.
    void createSchema(const std::string& table) override;
    void upgradeSchema(const std::string& table, int version) override;

    bool recordExists(const TaskScheduleItem& item);
    // False when a row of that name exists.
    bool addRecord(const TaskScheduleItem& item);
    // True also when no row has that name.
    bool updateRecord(const TaskScheduleItem& item);
    bool removeRecord(const TaskScheduleItem& item);
    // Appends every row.
    bool getAllRecords(std::list<TaskScheduleItem>& items);
    // Reads the row named item.name; false with item.valid = false when there is none.
    bool getRecord(TaskScheduleItem& item);
};

} // namespace zarv::data

namespace Poco::Data {

template <>
class TypeHandler<zarv::data::TaskScheduleItem> {
public:
    static std::size_t size() { return 2; }
    static void bind(std::size_t pos, const zarv::data::TaskScheduleItem& item, AbstractBinder::Ptr binder,
                     AbstractBinder::Direction dir);
    static void prepare(std::size_t pos, const zarv::data::TaskScheduleItem& item,
                        AbstractPreparator::Ptr preparator);
    static void extract(std::size_t pos, zarv::data::TaskScheduleItem& item,
                        const zarv::data::TaskScheduleItem& defaults, AbstractExtractor::Ptr extractor);
};

} // namespace Poco::Data
