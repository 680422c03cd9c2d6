#pragma once

// Empties the process-wide scheduler queue's template list through its own
// removal (header only: the test links the tasks library), so the maintenance
// templates one case registers never reach the next.

#include "tasks/TaskSchedulerQueue.h"

namespace zarv::test {

inline void removeEverySchedulerTemplate() {
    backup::tasks::TaskSchedulerQueue& queue = backup::tasks::TaskSchedulerQueue::instance();
    while (!queue.getTemplateList()->empty())
        queue.removeTemplateTaskScheduleItem(queue.getTemplateList()->front()->item->taskName);
}

} // namespace zarv::test
