#pragma once

#include "utils/Identifiers.h"

#include <Poco/Util/TimerTask.h>

#include <atomic>
#include <functional>
#include <string>

namespace zarv::scheduler {

// A scheduled start of one plan's backup job, run by the shared timer.
class BackupTask : public Poco::Util::TimerTask {
public:
    using CompletionCallback = std::function<void(const VRIdentifier&, const std::string&)>;

    // With a completion callback (time-of-day plans) the task runs once per
    // scheduling and the callback arms it again.
    BackupTask(const VRIdentifier& identity, const std::string& planGUID, CompletionCallback completion = {});

    // Asks the file processor to start the plan's job, then calls the
    // completion callback, also when the start failed or threw.
    void run() override;

    const VRIdentifier& identity() const { return identity_; }
    const std::string& planGUID() const { return planGUID_; }
    // Scheduled once and not yet run.
    bool isArmed() const { return armed_.load(); }
    void setArmed(bool armed) { armed_.store(armed); }

protected:
    ~BackupTask() override;

private:
    const VRIdentifier identity_;
    const std::string planGUID_;
    const CompletionCallback completion_;
    std::atomic<bool> armed_{false};
};

} // namespace zarv::scheduler
