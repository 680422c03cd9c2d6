#pragma once

#include "utils/Identifiers.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <mutex>
#include <string>

namespace zarv::vrfm {

// Runs the file monitor that watches and scans the plans' selected files.
// Held by a shared pointer so that its notification slots can be tracked by
// its lifetime.
class FileManager : public boost::enable_shared_from_this<FileManager> {
public:
    FileManager();
    ~FileManager();
    FileManager(const FileManager&) = delete;
    FileManager& operator=(const FileManager&) = delete;

    // Starts monitoring unless it runs already; a run that first re-examines
    // the given identity's plan (both may be empty).
    void start(const boost::shared_ptr<VRIdentifier>& identity, const std::string& planGUID);
    // Stops monitoring when it runs.
    void stop();
    bool isRunning() const;

private:
    mutable std::mutex mutex_;
    bool running_ = false;
};

} // namespace zarv::vrfm
