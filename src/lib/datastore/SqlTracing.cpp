/*
 * Sends SQLite's trace and profile callbacks for a connection to Poco file loggers.
 * enableSqlTracing does not consult isSqlTracingEnabled, so that check is left to its caller.
 * SQLite keeps the raw logger pointers, which is why the loggers come from Poco's registry and not
 * from local objects.
 */
#include "datastore/SqlTracing.h"

#include "sqliteutils/SqliteHandle.h"
#include "utils/RegistrySettings.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/SimpleFileChannel.h>

#include <sqlite3.h>

#include <cstdint>
#include <mutex>

namespace zarv::data {

namespace {

Poco::Logger& logFileLogger(const std::string& name)
{
    static auto* mutex = new std::mutex; // outlives the pools closed at exit
    std::lock_guard<std::mutex> lock(*mutex);
    // The lookup and the creation share one lock, because Logger::create throws if the name
    // already exists.
    if (Poco::Logger* existing = Poco::Logger::has(name))
        return *existing;
    Poco::AutoPtr<Poco::SimpleFileChannel> channel(new Poco::SimpleFileChannel(name));
    channel->setProperty("rotation", "10 M");
    return Poco::Logger::create(name, channel, Poco::Message::PRIO_TRACE);
}

void traceStatement(void* logger, const char* sql)
{
    static_cast<Poco::Logger*>(logger)->trace(sql ? sql : "");
}

void profileStatement(void* logger, const char* sql, sqlite3_uint64 nanoseconds)
{
    // Integer division drops the fraction: 2999999 ns is logged as 2 ms, and anything below one
    // million as 0 ms.
    static_cast<Poco::Logger*>(logger)->trace(std::string(sql ? sql : "") + " - " +
                                              std::to_string(nanoseconds / 1000000) + " ms");
}

} // namespace

bool isSqlTracingEnabled()
{
    // A static local is initialised once, even with several threads, so a changed setting takes
    // effect only after a restart.
    static const bool enabled = [] {
        std::uint16_t value = 0;
        return getMachineRegistryWord("sqlTracing", value) && value != 0;
    }();
    return enabled;
}

void enableSqlTracing(Poco::Data::Session& session, const std::string& path)
{
    sqlite3* db = sqliteHandleOf(session);
    if (!db)
        return;
    sqlite3_trace(db, traceStatement, &logFileLogger(path + ".trace"));
    sqlite3_profile(db, profileStatement, &logFileLogger(path + ".profile"));
}

} // namespace zarv::data
