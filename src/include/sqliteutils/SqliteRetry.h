#pragma once

#include <functional>

struct sqlite3;

namespace zarv::data {

// Budget for waiting out a busy or locked database: up to kMaxRetryAttempts
// retries, each after a random sleep of kMinRetrySleepMs up to (not including)
// kMaxRetrySleepMs milliseconds.
inline constexpr int kMaxRetryAttempts = 10000;
inline constexpr int kMinRetrySleepMs = 2;
inline constexpr int kMaxRetrySleepMs = 50;

// SQLITE_BUSY, SQLITE_LOCKED and their extended codes (SQLITE_LOCKED_SHAREDCACHE ...).
bool isBusyOrLocked(int resultCode);

// One random sleep of the budget.
void sleepBeforeRetry();

// Runs `attempt` until it gives a result other than busy or locked, or the
// budget is spent; returns its last result code.
int retryWhileBusyOrLocked(const std::function<int()>& attempt);

// Installs a busy handler with the budget on the connection (replaces any
// busy timeout). Shared-cache table locks never reach a busy handler; they are
// retried by the pooled connections' statements and by PocoTransactionHelper.
void installBusyHandler(sqlite3* db);

} // namespace zarv::data
