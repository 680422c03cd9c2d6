#include "utils/SchedulingClock.h"

#include "utils/SharedTimer.h"

#include <Poco/DateTime.h>
#include <Poco/Util/Timer.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace zarv {

namespace {

std::mutex clockMutex;
std::shared_ptr<SchedulingClock> installedClock;

} // namespace

SchedulingClock::~SchedulingClock() = default;

Poco::Timestamp SchedulingClock::now() const {
    return Poco::Timestamp();
}

bool SchedulingClock::hasTimer() const {
    return static_cast<bool>(getTimer());
}

bool SchedulingClock::schedule(Poco::Util::TimerTask::Ptr task, const Poco::Timestamp& time) {
    const boost::shared_ptr<Poco::Util::Timer> timer = getTimer();
    if (!timer)
        return false;
    timer->schedule(task, time);
    return true;
}

bool SchedulingClock::scheduleAtFixedRate(Poco::Util::TimerTask::Ptr task, const Poco::Timestamp& first,
                                          long periodMs) {
    const boost::shared_ptr<Poco::Util::Timer> timer = getTimer();
    if (!timer)
        return false;
    timer->scheduleAtFixedRate(task, first, periodMs);
    return true;
}

void SchedulingClock::pause(long milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::shared_ptr<SchedulingClock> SchedulingClock::current() {
    static const std::shared_ptr<SchedulingClock> systemClock = std::make_shared<SchedulingClock>();
    std::lock_guard<std::mutex> lock(clockMutex);
    return installedClock ? installedClock : systemClock;
}

void SchedulingClock::install(std::shared_ptr<SchedulingClock> clock) {
    std::lock_guard<std::mutex> lock(clockMutex);
    installedClock = std::move(clock);
}

std::shared_ptr<SchedulingClock> schedulingClock() {
    return SchedulingClock::current();
}

Poco::LocalDateTime localNow() {
    return Poco::LocalDateTime(Poco::DateTime(schedulingClock()->now()));
}

Poco::Timestamp instantOf(const Poco::LocalDateTime& local) {
    return local.utc().timestamp();
}

} // namespace zarv
