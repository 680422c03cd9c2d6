#include "utils/MachineIdentity.h"

#include "utils/Logging.h"
#include "utils/RegistrySettings.h"

#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace zarv {

namespace {

const char* const kMachineGuidValue = "machineGUID";
constexpr int kReadAttempts = 10;
constexpr auto kReadRetryPause = std::chrono::milliseconds(100);

std::mutex gLoadMutex;
std::atomic<bool> gLoaded{false};
MachineID gMachineID;

// Writes a new machine id unless one exists already; either way the stored
// text comes back, so concurrent creators end up with the same id.
bool createStoredMachineID(std::string& text) {
    using namespace platform;
    RegistryKey key;
    if (RegistryKey::create(Hive::Machine, kProductRegistryKey, key) != RegistryStatus::Ok)
        return false;
    std::string fresh = createRandomUuidString();
    RegistryStatus status = key.setValueIfAbsent(kMachineGuidValue, RegistryValue::string(fresh));
    if (status == RegistryStatus::Ok) {
        text = fresh;
        return true;
    }
    return status == RegistryStatus::AlreadyExists && getMachineRegistryString(kMachineGuidValue, text);
}

} // namespace

void loadOrCreateMachineID(bool create) {
    for (int attempt = 1;; ++attempt) {
        std::string text;
        if (getMachineRegistryString(kMachineGuidValue, text)) {
            gMachineID = MachineID(text);
            return;
        }
        if (create) {
            if (!createStoredMachineID(text)) {
                logTrace("Failed to write machineID, system borked.");
                throw Poco::Exception("failed to write machineID");
            }
            gMachineID = MachineID(text);
            return;
        }
        if (attempt == kReadAttempts)
            break;
        std::this_thread::sleep_for(kReadRetryPause);
    }
    logTrace("Failed to retrieve machineID, system borked.");
    throw Poco::Exception("failed to read machineID");
}

MachineID getMachineID(bool create) {
    // Run once: a throwing load leaves the flag clear for the next caller.
    if (!gLoaded.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(gLoadMutex);
        if (!gLoaded.load(std::memory_order_relaxed)) {
            loadOrCreateMachineID(create);
            gLoaded.store(true, std::memory_order_release);
        }
    }
    return gMachineID;
}

std::string getHostName() {
    try {
        return Poco::Net::DNS::hostName();
    } catch (const Poco::Exception&) {
        return {}; // foundation helpers do not throw
    }
}

} // namespace zarv
