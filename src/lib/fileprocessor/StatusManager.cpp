#include "fileprocessor/StatusManager.h"

namespace zarv::backup {

StatusManager::StatusManager() = default;

StatusManager::~StatusManager() = default;

void StatusManager::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
}

void StatusManager::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
}

bool StatusManager::isRunning() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

} // namespace zarv::backup
