#pragma once

#include "ui_api/json/AlertType.h"
#include "utils/Identifiers.h"

#include <atomic>
#include <string>

namespace zarv {

// Lets code that knows only a pool id raise an alert for the local
// identities of that pool, or of every pool, without knowing who stores it.
// The alerts subsystem installs the two callbacks at start-up; until then
// nothing is posted. The callbacks receive the finished message text.
class AlertHook {
public:
    using VaultringCallback = bool (*)(const VaultRingID& pool, const std::string& link,
                                       const std::string& linkDescription, const std::string& key,
                                       data::AlertType type, const std::string& message);
    using AllVaultringsCallback = bool (*)(const std::string& link, const std::string& linkDescription,
                                           const std::string& key, data::AlertType type,
                                           const std::string& message);

    static AlertHook* instance();

    void setVaultringCallback(VaultringCallback callback) { vaultringCallback_ = callback; }
    void setAllVaultringsCallback(AllVaultringsCallback callback) { allVaultringsCallback_ = callback; }
    VaultringCallback vaultringCallback() const { return vaultringCallback_; }
    AllVaultringsCallback allVaultringsCallback() const { return allVaultringsCallback_; }

    AlertHook(const AlertHook&) = delete;
    AlertHook& operator=(const AlertHook&) = delete;

private:
    AlertHook() = default;

    std::atomic<VaultringCallback> vaultringCallback_{nullptr};
    std::atomic<AllVaultringsCallback> allVaultringsCallback_{nullptr};
};

// Formats the message printf-style and raises it through the pool callback;
// false without a callback (nothing formatted) or when the message cannot be
// formatted, else the callback's result. An exception of the callback passes.
bool postAlert(const VaultRingID& pool, const std::string& link, const std::string& linkDescription,
               const std::string& key, data::AlertType type, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

// The same through the all-pools callback.
bool postAlertForAllVaultrings(const std::string& link, const std::string& linkDescription, const std::string& key,
                               data::AlertType type, const char* format, ...) __attribute__((format(printf, 5, 6)));

} // namespace zarv
