#pragma once

#include <Poco/Util/Subsystem.h>
#include <boost/shared_ptr.hpp>

#include <mutex>

namespace zarv::backup {

class StatusManager;

// Holds the status manager that aggregates job, pool, storage, event and
// alert status, from its initialize to its uninitialize.
class StatusSubsystem : public Poco::Util::Subsystem {
public:
    StatusSubsystem();

    const char* name() const override;
    void initialize(Poco::Util::Application& app) override;
    void uninitialize() override;

    // A copy of the held manager; empty before initialize and after uninitialize.
    boost::shared_ptr<StatusManager> statusManager() const;

protected:
    ~StatusSubsystem() override;

private:
    mutable std::mutex mutex_; // the manager is fetched from any thread
    boost::shared_ptr<StatusManager> statusManager_;
};

// The status manager of the running application's status subsystem; empty
// (the lookup's failure logged) when there is none.
boost::shared_ptr<StatusManager> getStatusManager();

} // namespace zarv::backup
