/*
 * Keeps one background thread polling for storage status and hands each new one to the
 * notification centre. The loop carries the ETag from poll to poll. A stop event ends it, and a
 * mutex serialises starting and stopping.
 */
#include "fileprocessor/StorageStatusClient.h"

#include "network/StatusCommands.h"
#include "utils/NotificationCenter.h"

#include <exception>

namespace zarv::backup {

namespace {
constexpr long kRetryWaitMilliseconds = 500;
}

StatusClientRunnable::StatusClientRunnable() = default;

StatusClientRunnable::~StatusClientRunnable() = default;

void StatusClientRunnable::run() {
    std::string etag;
    while (!stopEvent_.tryWait(0)) {
        // The retry pause waits on the stop event, so a stop cuts it short.
        if (!pollOnce(etag))
            stopEvent_.tryWait(kRetryWaitMilliseconds);
    }
}

bool StatusClientRunnable::pollOnce(std::string& etag) {
    try {
        network::backup::commands::GetStatus command(etag);
        if (!command.sendRequest())
            return false;
        if (command.isNotModified)
            return true;
        if (const auto centre = getBackupNotificationCenter())
            centre->storageStatusChanged(command.statusList);
        // Taken only once the status is passed on, so a status whose delivery
        // failed is fetched again.
        etag = command.etag;
        return true;
    } catch (const std::exception&) {
        // Caught here so that a throwing request or slot costs one retry, not the poll thread.
        return false;
    }
}

void StatusClientRunnable::requestStop() {
    stopEvent_.set();
}

StorageStatusClient::StorageStatusClient()
    : runnable_(std::make_unique<StatusClientRunnable>()), thread_(std::make_unique<Poco::Thread>("StatusClient")) {}

StorageStatusClient::~StorageStatusClient() {
    // The thread runs on runnable_, so it must be joined before the members are destroyed.
    stop();
}

void StorageStatusClient::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_->isRunning())
        thread_->start(*runnable_);
}

void StorageStatusClient::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stop before any start leaves the event unset, so a later start still polls.
    if (!thread_->isRunning())
        return;
    runnable_->requestStop();
    thread_->join();
}

} // namespace zarv::backup
