#pragma once

// A job control for tests: records each start, and can refuse it, throw, or
// run a hook first (header only: the test links the tasks library).

#include "tasks/BackupJobControl.h"

#include <Poco/Exception.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zarv::test {

class FakeBackupJobControl : public BackupJobControl {
public:
    using Start = std::pair<VRIdentifier, std::string>;

    bool startJob(const VRIdentifier& identity, const std::string& planGUID) override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            starts_.emplace_back(identity, planGUID);
            hook = onStart;
        }
        if (hook)
            hook();
        if (throwOnStart)
            throw Poco::IOException("storage service unreachable");
        return !refuse;
    }

    bool isJobActive(const VRIdentifier& identity, const std::string& planGUID) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Start& active : activeJobs)
            if (active.first == identity && active.second == planGUID)
                return true;
        return false;
    }

    std::vector<Start> starts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return starts_;
    }

    // Set before the fake is used from other threads.
    bool refuse = false;
    bool throwOnStart = false;
    std::function<void()> onStart;
    std::vector<Start> activeJobs;

private:
    mutable std::mutex mutex_;
    std::vector<Start> starts_;
};

// Installs a fresh fake for its lifetime.
class InstalledJobControl {
public:
    InstalledJobControl() : control_(std::make_shared<FakeBackupJobControl>()) { installBackupJobControl(control_); }
    ~InstalledJobControl() { installBackupJobControl(nullptr); }
    InstalledJobControl(const InstalledJobControl&) = delete;
    InstalledJobControl& operator=(const InstalledJobControl&) = delete;

    FakeBackupJobControl* operator->() const { return control_.get(); }

private:
    std::shared_ptr<FakeBackupJobControl> control_;
};

} // namespace zarv::test
