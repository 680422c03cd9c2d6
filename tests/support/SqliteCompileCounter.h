#pragma once

// Counts the statements SQLite compiles (header only; the test links SQLite
// through the datastore library). A run that starts with the statement's
// virtual-machine step counter at 0 is the first run of a statement compiled
// for it, as every run adds its steps when it stops. Every run is seen, those
// of the database framework and of sqlite3_exec (transactions) included; the
// runs of triggers inside a statement are not statements of their own.

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace zarv::test {

// What the counted connections compiled and ran, from any thread.
class StatementTally {
public:
    struct Figures {
        int connections = 0; // opened
        int compiled = 0;
        int runs = 0;
        std::int64_t nanoseconds = 0; // inside SQLite, every run
        std::map<std::string, int> compiledBySql;
        std::map<std::string, std::int64_t> nanosecondsBySql;
    };

    Figures figures() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return figures_;
    }

    void connectionOpened() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++figures_.connections;
    }

    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        figures_ = Figures();
    }

    // For sqlite3_trace_v2 with SQLITE_TRACE_STMT and, optionally, SQLITE_TRACE_PROFILE.
    static int onTrace(unsigned event, void* context, void* statement, void* detail) {
        auto* self = static_cast<StatementTally*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (event == SQLITE_TRACE_PROFILE) {
            const sqlite3_int64 nanoseconds = *static_cast<const sqlite3_int64*>(detail);
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            self->figures_.nanoseconds += nanoseconds;
            self->figures_.nanosecondsBySql[sql ? sql : ""] += nanoseconds;
            return 0;
        }
        const char* text = static_cast<const char*>(detail);
        if (text && text[0] == '-' && text[1] == '-')
            return 0; // a trigger's program
        auto* compiled = static_cast<sqlite3_stmt*>(statement);
        ++self->figures_.runs;
        if (sqlite3_stmt_status(compiled, SQLITE_STMTSTATUS_VM_STEP, 0) == 0) {
            ++self->figures_.compiled;
            const char* sql = sqlite3_sql(compiled);
            ++self->figures_.compiledBySql[sql ? sql : ""];
        }
        return 0;
    }

private:
    mutable std::mutex mutex_;
    Figures figures_;
};

// Counts on one open connection while it lives.
class CompileCounter {
public:
    explicit CompileCounter(sqlite3* db) : db_(db) {
        sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementTally::onTrace, &tally_);
    }
    ~CompileCounter() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    CompileCounter(const CompileCounter&) = delete;
    CompileCounter& operator=(const CompileCounter&) = delete;

    int compiled() const { return tally_.figures().compiled; }
    int runs() const { return tally_.figures().runs; }

private:
    sqlite3* db_;
    StatementTally tally_;
};

// Counts, and times inside SQLite, on every connection the process opens
// while one exists (SQLite calls an automatic extension at each open), on
// whatever thread; connections opened before are not counted. Connections
// opened meanwhile keep reporting to the process's one tally, which lives
// as long as the process: reset() it before what is to be counted.
class NewConnectionsCompileCounter {
public:
    NewConnectionsCompileCounter() {
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&NewConnectionsCompileCounter::onOpen));
    }
    ~NewConnectionsCompileCounter() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&NewConnectionsCompileCounter::onOpen));
    }
    NewConnectionsCompileCounter(const NewConnectionsCompileCounter&) = delete;
    NewConnectionsCompileCounter& operator=(const NewConnectionsCompileCounter&) = delete;

    static StatementTally& tally() {
        static StatementTally* const tally = new StatementTally; // traced connections may outlive statics
        return *tally;
    }

private:
    static int onOpen(sqlite3* db, const char**, const void*) {
        tally().connectionOpened();
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &StatementTally::onTrace, &tally());
        return SQLITE_OK;
    }
};

} // namespace zarv::test
