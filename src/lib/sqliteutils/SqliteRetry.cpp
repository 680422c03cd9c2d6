/*
 * Waits out locks held by other connections, either inside SQLite through the busy handler or
 * around a whole call through retryWhileBusyOrLocked. Both sleep a random time between tries and
 * share one limit.
 */
#include "sqliteutils/SqliteRetry.h"

#include <sqlite3.h>

#include <chrono>
#include <random>
#include <thread>

namespace zarv::data {

namespace {

int busyHandler(void*, int previousCalls)
{
    if (previousCalls >= kMaxRetryAttempts)
        return 0;
    sleepBeforeRetry();
    return 1;
}

} // namespace

bool isBusyOrLocked(int resultCode)
{
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
    // which is SQLITE_BUSY.
    const int primary = resultCode & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

void sleepBeforeRetry()
{
    thread_local std::minstd_rand generator{std::random_device{}()};
    std::uniform_int_distribution<int> milliseconds(kMinRetrySleepMs, kMaxRetrySleepMs - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds(generator)));
}

int retryWhileBusyOrLocked(const std::function<int()>& attempt)
{
    int resultCode = attempt();
    // The first attempt is not counted, so attempt runs at most kMaxRetryAttempts + 1 times.
    for (int retries = 0; isBusyOrLocked(resultCode) && retries < kMaxRetryAttempts; ++retries) {
        sleepBeforeRetry();
        resultCode = attempt();
    }
    return resultCode;
}

void installBusyHandler(sqlite3* db)
{
    if (db)
        sqlite3_busy_handler(db, busyHandler, nullptr);
}

} // namespace zarv::data
