#pragma once

#include <Poco/Event.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <memory>
#include <mutex>

namespace zarv::backup {

// The poll loop of the storage service's status: GET /vrapi/status with the
// last "ETag" as "If-None-Match", each new status emitted as
// storageStatusChanged on the backup notification centre.
class StatusClientRunnable : public Poco::Runnable {
public:
    StatusClientRunnable();
    ~StatusClientRunnable() override;

    // Polls until the stop event is set. A failed poll (no service, an error
    // reply, a reply that cannot be read, any exception) waits 500 ms on the
    // stop event and tries again with the same ETag; 304 and 200 poll again at once.
    void run() override;
    void requestStop();

private:
    // One poll; false when it failed.
    bool pollOnce(std::string& etag);

    Poco::Event stopEvent_{false}; // manual reset: stays set once stopped
};

// Owns the poll thread.
class StorageStatusClient {
public:
    StorageStatusClient();
    ~StorageStatusClient();
    StorageStatusClient(const StorageStatusClient&) = delete;
    StorageStatusClient& operator=(const StorageStatusClient&) = delete;

    // Starts the thread unless it runs.
    void start();
    // Sets the stop event and waits for the thread; a poll in flight is
    // finished first. The event stays set, so a later start ends at once.
    void stop();

private:
    std::mutex mutex_; // start and stop may come from different threads
    std::unique_ptr<StatusClientRunnable> runnable_;
    std::unique_ptr<Poco::Thread> thread_;
};

} // namespace zarv::backup
