#include "utils/SharedTimer.h"

#include <Poco/Util/Timer.h>

#include <mutex>

namespace zarv {

namespace {

std::mutex timerMutex;
boost::shared_ptr<Poco::Util::Timer> sharedTimer;
bool timerEnabled = true;

} // namespace

boost::shared_ptr<Poco::Util::Timer> getTimer() {
    std::lock_guard<std::mutex> lock(timerMutex);
    if (!sharedTimer && timerEnabled)
        sharedTimer.reset(new Poco::Util::Timer);
    return sharedTimer;
}

void shutdownTimer() {
    // Destroying the timer joins its thread, and a task still running there may
    // itself be waiting in getTimer: let go of the mutex first.
    boost::shared_ptr<Poco::Util::Timer> retired;
    {
        std::lock_guard<std::mutex> lock(timerMutex);
        timerEnabled = false;
        retired.swap(sharedTimer);
    }
}

} // namespace zarv
