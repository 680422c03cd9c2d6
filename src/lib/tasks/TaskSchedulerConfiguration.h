#pragma once

#include <string>

namespace zarv::backup::tasks::TaskSchedulerConfiguration {

// Reads the per-user overrides "<configName>-<key>" of one template, in the
// order of the parameters ("starttod", "frequency", "firstrundelay",
// "runwindow", "runnow", "maxitemsperrun", "loopIterationDelay").
void getValues(const std::string& configName, int& starttod, int& frequency, int& firstrundelay, int& runwindow,
               bool& runnow, int& maxitemsperrun, int& loopIterationDelay);

// Replaces value with the override "<configName>-<valueName>" when it is
// present and well formed: an optional sign and decimal digits within 32 bits
// ("1"/"+1" and "0"/"+0"/"-0" for a flag), not below 0 for "frequency" and
// "runwindow". A malformed text is logged and leaves the value.
void getValue(const std::string& configName, const std::string& valueName, int& value);
void getValue(const std::string& configName, const std::string& valueName, bool& value);

} // namespace zarv::backup::tasks::TaskSchedulerConfiguration
