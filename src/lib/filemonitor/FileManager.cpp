#include "filemonitor/FileManager.h"

namespace zarv::vrfm {

FileManager::FileManager() = default;

FileManager::~FileManager() = default;

void FileManager::start(const boost::shared_ptr<VRIdentifier>&, const std::string&)
{
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
}

void FileManager::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
}

bool FileManager::isRunning() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

} // namespace zarv::vrfm
