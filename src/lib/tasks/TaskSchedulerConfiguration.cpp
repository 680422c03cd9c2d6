/*
 * Lets per-user registry texts replace the defaults a template was built with. Both getValue
 * overloads go through readOverride, which looks up the key, parses the text with a parser picked
 * by type and key name, and assigns on success. The caller's variable therefore holds the default
 * on entry and keeps it when the text is absent or rejected. One bad key does not stop getValues
 * from reading the rest.
 */
#include "tasks/TaskSchedulerConfiguration.h"

#include "utils/DecimalText.h"
#include "utils/Logging.h"
#include "utils/RegistrySettings.h"

#include <optional>

namespace zarv::backup::tasks::TaskSchedulerConfiguration {

namespace {

std::optional<int> parseInteger(const std::string& text) {
    return parseInt32(text);
}

// A period or a window length: a negative count of minutes has no meaning.
std::optional<int> parseMinutes(const std::string& text) {
    // Zero passes, so "0" can replace a default, while "-5" parses as a number and is then turned
    // down like malformed text.
    const std::optional<int> value = parseInt32(text);
    if (value && *value < 0)
        return std::nullopt;
    return value;
}

bool isMinuteCount(const std::string& valueName) {
    return valueName == "frequency" || valueName == "runwindow";
}

// The match is on exact text: "true" or "01" gives no value, and the caller logs it and keeps the
// old flag.
std::optional<bool> parseFlag(const std::string& text) {
    if (text == "1" || text == "+1")
        return true;
    if (text == "0" || text == "+0" || text == "-0")
        return false;
    return std::nullopt;
}

std::string valueText(int value) { return std::to_string(value); }
std::string valueText(bool value) { return value ? "1" : "0"; }

template <class Value, class Parse>
void readOverride(const std::string& configName, const std::string& valueName, Value& value, const char* typeName,
                  Parse parse) {
    const std::string key = configName + "-" + valueName;
    std::string text;
    if (!getUserRegistryString(key, text))
        return;
    const std::optional<Value> parsed = parse(text);
    if (!parsed) {
        logTrace(std::string("TaskSchedulerConfiguration::getValue(") + typeName + "): Exception! configKey:[" + key +
                 "], strValue:[" + text + "]");
        return;
    }
    // Logged before the assignment, because the old value is gone afterwards.
    logTrace(key + ": override: old value:[" + valueText(value) + "], new value:[" + valueText(*parsed) + "]");
    value = *parsed;
}

} // namespace

void getValues(const std::string& configName, int& starttod, int& frequency, int& firstrundelay, int& runwindow,
               bool& runnow, int& maxitemsperrun, int& loopIterationDelay) {
    getValue(configName, "starttod", starttod);
    getValue(configName, "frequency", frequency);
    getValue(configName, "firstrundelay", firstrundelay);
    getValue(configName, "runwindow", runwindow);
    getValue(configName, "runnow", runnow);
    getValue(configName, "maxitemsperrun", maxitemsperrun);
    getValue(configName, "loopIterationDelay", loopIterationDelay);
}

void getValue(const std::string& configName, const std::string& valueName, int& value) {
    // The other integer keys take negative numbers as they are.
    if (isMinuteCount(valueName))
        readOverride(configName, valueName, value, "int", parseMinutes);
    else
        readOverride(configName, valueName, value, "int", parseInteger);
}

void getValue(const std::string& configName, const std::string& valueName, bool& value) {
    readOverride(configName, valueName, value, "bool", parseFlag);
}

} // namespace zarv::backup::tasks::TaskSchedulerConfiguration
