#include "tasks/ScheduleManager.h"

namespace zarv::scheduler {

ScheduleManager::ScheduleManager() = default;

ScheduleManager::~ScheduleManager() = default;

void ScheduleManager::start() { started_ = true; }

void ScheduleManager::stop() {}

} // namespace zarv::scheduler
