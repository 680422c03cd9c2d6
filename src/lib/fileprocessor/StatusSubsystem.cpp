/*
 * Creates the status manager at application start, publishes it under a mutex and stops it at
 * shutdown, while lookups hand out shared ownership of it.
 */
#include "fileprocessor/StatusSubsystem.h"

#include "fileprocessor/StatusManager.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>
#include <Poco/Util/Application.h>
#include <boost/make_shared.hpp>

namespace zarv::backup {

StatusSubsystem::StatusSubsystem() = default;

StatusSubsystem::~StatusSubsystem() = default;

const char* StatusSubsystem::name() const {
    return "StatusSubsystem";
}

void StatusSubsystem::initialize(Poco::Util::Application&) {
    const boost::shared_ptr<StatusManager> manager = boost::make_shared<StatusManager>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        statusManager_ = manager;
    }
    // Started after publishing and outside the lock, so a lookup made meanwhile finds the manager
    // and does not block.
    manager->start();
}

void StatusSubsystem::uninitialize() {
    const boost::shared_ptr<StatusManager> manager = statusManager();
    // Stopping joins the poll thread, so it runs without the mutex held.
    if (manager)
        manager->stop();
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops only this reference; copies handed out earlier keep the manager alive.
    statusManager_.reset();
}

boost::shared_ptr<StatusManager> StatusSubsystem::statusManager() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statusManager_;
}

boost::shared_ptr<StatusManager> getStatusManager() {
    try {
        return Poco::Util::Application::instance().getSubsystem<StatusSubsystem>().statusManager();
    } catch (const Poco::Exception& e) {
        logException(e);
        return {};
    }
}

} // namespace zarv::backup
