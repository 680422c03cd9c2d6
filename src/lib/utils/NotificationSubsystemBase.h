#pragma once

#include "utils/SubsystemLookup.h"

#include <Poco/Util/Subsystem.h>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <mutex>

namespace zarv {

// A framework subsystem that holds one notification centre from its
// initialize to its uninitialize. Any thread may take a copy of the centre
// while the start-up thread creates or releases it.
template <class Center>
class NotificationSubsystemBase : public Poco::Util::Subsystem {
public:
    const char* name() const override { return "NotificationSubsystem"; }

    // Creates a new centre, replacing any earlier one.
    void initialize(Poco::Util::Application&) override {
        boost::shared_ptr<Center> fresh = boost::make_shared<Center>();
        std::lock_guard<std::mutex> lock(mutex_);
        center_.swap(fresh);
    }

    // Releases the centre; it goes with the last user's copy, outside the lock.
    void uninitialize() override {
        boost::shared_ptr<Center> old;
        std::lock_guard<std::mutex> lock(mutex_);
        center_.swap(old);
    }

    // A copy of the held centre; empty before initialize and after uninitialize.
    boost::shared_ptr<Center> center() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return center_;
    }

protected:
    ~NotificationSubsystemBase() override = default;

private:
    mutable std::mutex mutex_;
    boost::shared_ptr<Center> center_;
};

// The centre of the running application's registered subsystem S; empty
// when there is no application, no such subsystem or no centre yet.
template <class S>
auto registeredCenter() -> decltype(static_cast<S*>(nullptr)->center()) {
    S* subsystem = findSubsystem<S>();
    if (!subsystem)
        return {};
    return subsystem->center();
}

} // namespace zarv
