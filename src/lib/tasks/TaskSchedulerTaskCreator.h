#pragma once

#include "tasks/Task.h"
#include "utils/Identifiers.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace zarv {

// Builds the task of one maintenance template; named by the template's display name.
class TaskSchedulerTaskCreator {
public:
    explicit TaskSchedulerTaskCreator(const std::string& name) : name(name) {}
    virtual ~TaskSchedulerTaskCreator() = default;

    std::string getName() const { return name; }

    std::string name;
};

namespace backup::tasks {

class TaskSchedulerBackupTaskCreator : public TaskSchedulerTaskCreator {
public:
    using TaskSchedulerTaskCreator::TaskSchedulerTaskCreator;

    // A fresh task for the identity at every call.
    virtual boost::shared_ptr<Task> createTask(const VRIdentifier& identity) = 0;
};

} // namespace backup::tasks

} // namespace zarv
