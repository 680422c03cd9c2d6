#pragma once

#include "tasks/TaskSchedulerQueueItem.h"
#include "tasks/TaskSchedulerTaskCreator.h"

#include <boost/shared_ptr.hpp>

#include <list>
#include <mutex>
#include <string>

namespace zarv::backup::tasks {

// The registered maintenance templates and, per (template, identity) that the
// dispatcher has met, the active record with that identity's scheduling state.
// The template list is filled at start-up; afterwards only the dispatcher's
// thread changes the active list, which it walks without the lock.
class TaskSchedulerQueue {
public:
    template <class Record>
    struct Item {
        Item(boost::shared_ptr<Record> item, boost::shared_ptr<TaskSchedulerBackupTaskCreator> creator)
            : item(item), creator(creator) {}

        boost::shared_ptr<Record> item;
        boost::shared_ptr<TaskSchedulerBackupTaskCreator> creator;
    };
    using TemplateItem = Item<TaskSchedulerTemplateQueueItem>;
    using ActiveItem = Item<TaskSchedulerActiveQueueItem>;
    using TemplateList = std::list<boost::shared_ptr<TemplateItem>>;
    using ActiveList = std::list<boost::shared_ptr<ActiveItem>>;

    static TaskSchedulerQueue& instance();

    // Applies the registry overrides, sets the first-run time to now plus the
    // first-run delay and appends the template.
    bool addTemplateTaskScheduleItem(boost::shared_ptr<TaskSchedulerTemplateQueueItem> templateItem,
                                     boost::shared_ptr<TaskSchedulerBackupTaskCreator> creator);
    // Appends a copy of the record.
    bool addActiveTaskScheduleItem(const TaskSchedulerActiveQueueItem& item,
                                   boost::shared_ptr<TaskSchedulerBackupTaskCreator> creator);
    // Marks the active entry of the record's name queued now; true also when
    // there is none.
    bool flagAsQueued(boost::shared_ptr<TaskSchedulerActiveQueueItem> item);
    // The first entry of that name goes.
    bool removeTemplateTaskScheduleItem(const std::string& taskName);
    bool removeActiveTaskScheduleItem(const std::string& taskName);

    void copyTemplateList(TemplateList& out);
    TemplateList* getTemplateList();
    ActiveList* getActiveList();

    void logTemplateItemPtrList();
    void logActiveItemPtrList();

    TaskSchedulerQueue() = default;
    TaskSchedulerQueue(const TaskSchedulerQueue&) = delete;
    TaskSchedulerQueue& operator=(const TaskSchedulerQueue&) = delete;

private:
    template <class List>
    static bool removeFirst(List& list, const std::string& taskName);

    TemplateList templateList;
    ActiveList activeList;
    std::recursive_mutex mutex;
};

} // namespace zarv::backup::tasks
