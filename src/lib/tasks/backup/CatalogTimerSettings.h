#pragma once

namespace zarv::backup::tasks {

// The delays of the catalog backup and purge timers, in milliseconds. Tests
// lower them; the agent keeps the defaults.
struct CatalogTimerSettings {
    long checkPeriodMs = 300000;     // periodic check for dirty catalogs
    long startDelayMs = 30000;       // from a catalog's change to its backup start
    long firstPurgeDelayMs = 60000;  // from scheduling to the first purges
    long dailyPeriodMs = 86400000;   // between the daily purges
};

CatalogTimerSettings catalogTimerSettings();
void setCatalogTimerSettings(const CatalogTimerSettings& settings);

} // namespace zarv::backup::tasks
