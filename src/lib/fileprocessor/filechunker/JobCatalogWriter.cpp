#include "fileprocessor/filechunker/JobCatalogWriter.h"

#include "sqliteutils/CompiledStatement.h"
#include "sqliteutils/PocoTransactionHelper.h"
#include "sqliteutils/SqliteHandle.h"
#include "utils/Logging.h"

#include <Poco/Exception.h>

#include <sqlite3.h>

namespace zarv {

struct JobCatalogWriter::Entry {
    Entry(std::uint64_t number, Write write, Committed committed)
        : number(number), write(std::move(write)), committed(std::move(committed)) {}

    std::uint64_t number; // 0 for a write no send needs
    Write write;
    Committed committed;
    bool written = false;
};

namespace {

// Runs one write; false when it said so or threw.
bool runWrite(Poco::Data::Session& session, const JobCatalogWriter::Write& write) {
    try {
        return write(session);
    } catch (const Poco::Exception& exception) {
        logException(exception);
    } catch (const std::exception& exception) {
        logTrace(std::string("job catalog write failed: ") + exception.what());
    }
    return false;
}

// Runs one write in a savepoint of the group's transaction, so that a write
// that fails leaves none of its rows behind and the group goes on.
bool runInSavepoint(Poco::Data::Session& session, const JobCatalogWriter::Write& write) {
    sqlite3* db = data::sqliteHandleOf(session);
    data::CompiledStatement(db, "SAVEPOINT job_write").execute();
    const bool written = runWrite(session, write);
    if (!written)
        data::CompiledStatement(db, "ROLLBACK TO job_write").execute();
    data::CompiledStatement(db, "RELEASE job_write").execute();
    return written;
}

std::mutex commitFailureLock;
JobCatalogWriter::CommitFailure commitFailure;

} // namespace

// The test seam's commit hook on the writer's connection, removed with the
// writer: the connection goes back to its pool.
struct JobCatalogWriter::CommitHook {
    CommitHook(sqlite3* db, CommitFailure fails) : db(db), fails(std::move(fails)) {
        sqlite3_commit_hook(db, &CommitHook::onCommit, this);
    }
    ~CommitHook() { sqlite3_commit_hook(db, nullptr, nullptr); }

    static int onCommit(void* self) {
        auto* hook = static_cast<CommitHook*>(self);
        return hook->fails(++hook->commits) ? 1 : 0; // non-zero turns the COMMIT into a rollback
    }

    sqlite3* db;
    CommitFailure fails;
    std::uint64_t commits = 0;
};

void JobCatalogWriter::failCommitsForTesting(CommitFailure fails) {
    std::lock_guard<std::mutex> lock(commitFailureLock);
    commitFailure = std::move(fails);
}

JobCatalogWriter::JobCatalogWriter(Poco::Data::Session session) : session_(std::move(session)) {
    std::lock_guard<std::mutex> lock(commitFailureLock);
    sqlite3* db = session_.impl() ? data::sqliteHandleOf(session_) : nullptr;
    if (commitFailure && db)
        commitHook_ = std::make_unique<CommitHook>(db, commitFailure);
}

JobCatalogWriter::~JobCatalogWriter() {
    commit();
}

std::uint64_t JobCatalogWriter::gatherBeforeSend(Write write, Committed committed) {
    std::lock_guard<std::mutex> lock(gatherLock_);
    beforeSend_.push_back(std::make_shared<Entry>(++addedBeforeSend_, std::move(write), std::move(committed)));
    return addedBeforeSend_;
}

void JobCatalogWriter::add(Write write, Committed committed) {
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(gatherLock_);
        if (later_.empty())
            oldestLater_ = std::chrono::steady_clock::now();
        later_.push_back(std::make_shared<Entry>(0, std::move(write), std::move(committed)));
        full = later_.size() >= kGroupWrites;
    }
    if (full)
        commit();
}

void JobCatalogWriter::addBeforeSend(Write write, Committed committed) {
    gatherBeforeSend(std::move(write), std::move(committed));
}

bool JobCatalogWriter::addAndCommit(Write write, Committed committed) {
    auto written = std::make_shared<bool>(false);
    const std::uint64_t number =
        gatherBeforeSend(std::move(write), [written, committed = std::move(committed)](bool took) {
            *written = took;
            if (committed)
                committed(took);
        });
    commitBeforeSendThrough(number);
    return *written; // set under the commit lock this call has taken since
}

bool JobCatalogWriter::commit() {
    std::lock_guard<std::mutex> committing(commitLock_);
    return runGathered(true);
}

void JobCatalogWriter::commitIfDue() {
    {
        std::lock_guard<std::mutex> lock(gatherLock_);
        if (later_.empty() || std::chrono::steady_clock::now() - oldestLater_ < kGroupAge)
            return;
    }
    commit();
}

std::uint64_t JobCatalogWriter::commits() const {
    std::lock_guard<std::mutex> lock(gatherLock_);
    return commits_;
}

bool JobCatalogWriter::commitBeforeSendThrough(std::uint64_t upTo) {
    // A caller that finds another's commit running waits for it; the next
    // commit then takes every record added meanwhile.
    std::lock_guard<std::mutex> committing(commitLock_);
    {
        // Another caller's commit may have taken it already (its callbacks
        // ran under the commit lock too, so the caller's result is set).
        std::lock_guard<std::mutex> lock(gatherLock_);
        if (committedBeforeSend_ >= upTo)
            return true;
    }
    return runGathered(false);
}

bool JobCatalogWriter::runGathered(bool everything) {
    Group group;
    {
        std::lock_guard<std::mutex> lock(gatherLock_);
        group.swap(beforeSend_);
        // The rows sends need first: no write of theirs depends on a later one.
        if (everything) {
            group.insert(group.end(), later_.begin(), later_.end());
            later_.clear();
        }
    }
    if (group.empty())
        return true;
    const bool committed = runGroup(group);
    {
        std::lock_guard<std::mutex> lock(gatherLock_);
        for (const auto& entry : group)
            committedBeforeSend_ = std::max(committedBeforeSend_, entry->number);
        ++commits_;
    }
    for (const auto& entry : group)
        if (entry->committed)
            entry->committed(committed && entry->written);
    return committed;
}

bool JobCatalogWriter::runGroup(Group& group) {
    // A savepoint copies (and so encrypts) every page its write touches
    // before changing it; writes seldom fail, so the group runs without them
    // first, and again write by write in savepoints only when one failed.
    for (const bool savepoints : {false, true}) {
        try {
            data::PocoTransactionHelper transaction(session_);
            bool allWritten = true;
            for (const auto& entry : group) {
                entry->written = savepoints ? runInSavepoint(session_, entry->write) : runWrite(session_, entry->write);
                allWritten = allWritten && entry->written;
                if (!savepoints && !allWritten)
                    break;
            }
            if (!allWritten && !savepoints)
                continue; // the guard rolls the whole group back
            transaction.commit();
            return true;
        } catch (const Poco::Exception& exception) {
            logException(exception);
            return false;
        }
    }
    return false;
}

} // namespace zarv
