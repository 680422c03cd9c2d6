/*
 * Turns a printf-style call into one callback call carrying finished text. Both post functions
 * take the same path: fetch the callback from the single shared hook, format, then pass the text
 * on and return the callback's answer.
 */
#include "datastore/AlertHook.h"

#include "utils/MessageFormat.h"

#include <cstdarg>
#include <mutex>

namespace zarv {

AlertHook* AlertHook::instance()
{
    static std::mutex creation;
    static AlertHook* hook = nullptr;
    // Taken on every call, not only the first, so two threads can't both find a null pointer and
    // make two hooks.
    std::lock_guard<std::mutex> lock(creation);
    if (!hook)
        hook = new AlertHook; // lives until the process ends
    return hook;
}

bool postAlert(const VaultRingID& pool, const std::string& link, const std::string& linkDescription,
               const std::string& key, data::AlertType type, const char* format, ...)
{
    // Read once into a local: another thread may replace the callback meanwhile, and the pointer
    // tested must be the one called.
    const AlertHook::VaultringCallback callback = AlertHook::instance()->vaultringCallback();
    if (!callback)
        return false;
    va_list args;
    va_start(args, format);
    const std::optional<std::string> message = formatMessageV(format, args);
    va_end(args);
    return message && callback(pool, link, linkDescription, key, type, *message);
}

bool postAlertForAllVaultrings(const std::string& link, const std::string& linkDescription, const std::string& key,
                               data::AlertType type, const char* format, ...)
{
    const AlertHook::AllVaultringsCallback callback = AlertHook::instance()->allVaultringsCallback();
    if (!callback)
        return false;
    va_list args;
    va_start(args, format);
    const std::optional<std::string> message = formatMessageV(format, args);
    va_end(args);
    return message && callback(link, linkDescription, key, type, *message);
}

} // namespace zarv
