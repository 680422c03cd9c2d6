#include "RestoreTestSupport.h"
#include "SmallFilesOfAPlan.h"
#include "SqliteCompileCounter.h"

#include "datastore/BackupDBConnectionMgr.h"
#include "tasks/VersionPolicyMaintenanceTask.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace zarv::test {
namespace {

// A backup job keeps its statements compiled: a job over many files compiles
// what a job over few does, on every connection it uses (its own, those of
// version pruning, the job row, activity and events).
class JobCompilesTest : public RestoreFixture {
protected:
    // Before the catalog's first connection: every connection is counted.
    static void SetUpTestSuite() { counter_ = std::make_unique<NewConnectionsCompileCounter>(); }
    static void TearDownTestSuite() { counter_.reset(); }

    // Compiles counted over a job of `files` new small files of the plan,
    // from its start to the end of everything it set going, with no catalog
    // connection open before it.
    StatementTally::Figures compilesOfAJobOver(int files, const std::string& folder) {
        addSmallFiles(seed, tree, plan, folder, files, 32);
        waitUntilTaskQueueIdle();
        EXPECT_TRUE(data::BackupDBConnectionMgr::instance()->removeSessionPool(seed.identity));
        const int storedBefore = seed.count("StoredFileVersion");
        backupStatuses.clear();

        NewConnectionsCompileCounter::tally().reset();
        EXPECT_TRUE(processor->startJob(seed.identity, plan));
        if (auto job = processor->findJob(seed.identity, plan)) {
            EXPECT_TRUE(job->waitForDone(600000));
        }
        for (int tries = 0; tries < 1000 && processor->findJob(seed.identity, plan); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        waitUntilTaskQueueIdle();
        const StatementTally::Figures figures = NewConnectionsCompileCounter::tally().figures();

        EXPECT_EQ(backup::kJobCompleted, backupStatuses.empty() ? -1 : backupStatuses.back());
        EXPECT_EQ(storedBefore + files, seed.count("StoredFileVersion"));
        EXPECT_GT(figures.runs, files * 5);
        return figures;
    }

    static void waitUntilTaskQueueIdle() {
        for (int tries = 0; tries < 6000; ++tries) {
            TaskQueue::TaskList queued, running;
            TaskQueue::DeferredTaskList deferred;
            TaskQueue::instance().snapshot(queued, running, deferred);
            if (queued.empty() && running.empty())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "task queue still busy";
    }

    static int countIn(const StatementTally::Figures& figures, const std::string& sql) {
        const auto found = figures.compiledBySql.find(sql);
        return found == figures.compiledBySql.end() ? 0 : found->second;
    }

    static std::set<std::string> statementsOf(const StatementTally::Figures& few, const StatementTally::Figures& many) {
        std::set<std::string> statements;
        for (const auto& figures : {few, many})
            for (const auto& entry : figures.compiledBySql)
                statements.insert(entry.first);
        return statements;
    }

    // Each statement compiled more often in the larger job than its share of
    // the connections that job opened beyond the smaller one's allows: two
    // reads that happen to meet open one more reader, which compiles what
    // every reader does, once.
    static std::string beyondTheirConnections(const StatementTally::Figures& few,
                                              const StatementTally::Figures& many) {
        const int moreConnections = std::max(0, many.connections - few.connections);
        const int connections = std::max(1, few.connections);
        std::ostringstream text;
        for (const std::string& sql : statementsOf(few, many)) {
            const int perConnection = (countIn(few, sql) + connections - 1) / connections;
            if (countIn(many, sql) > countIn(few, sql) + moreConnections * perConnection)
                text << "\n  " << sql;
        }
        return text.str();
    }

    // Each statement whose compiles differ: both counts and its text.
    static std::string differences(const StatementTally::Figures& few, const StatementTally::Figures& many) {
        std::ostringstream text;
        for (const std::string& sql : statementsOf(few, many))
            if (countIn(few, sql) != countIn(many, sql))
                text << "\n  " << countIn(few, sql) << " -> " << countIn(many, sql) << ": " << sql;
        return text.str();
    }

    const backup::tasks::VersionPolicyMaintenanceNotification pruning; // as the agent prunes a stored file

private:
    static std::unique_ptr<NewConnectionsCompileCounter> counter_;
};

std::unique_ptr<NewConnectionsCompileCounter> JobCompilesTest::counter_;

// A statement compiled per file (or per batch) shows in the failure with its
// counts; one more connection, opened where two reads met, compiles what the
// others did.
TEST_F(JobCompilesTest, AJobOfFiveThousandFilesCompilesWhatAJobOfOneThousandDoes) {
    const StatementTally::Figures thousand = compilesOfAJobOver(1000, "thousand");
    const StatementTally::Figures fiveThousand = compilesOfAJobOver(5000, "five-thousand");
    EXPECT_GT(thousand.compiled, 0);
    EXPECT_EQ("", beyondTheirConnections(thousand, fiveThousand))
        << "connections opened in the job of 1,000 files -> of 5,000: " << thousand.connections << " -> "
        << fiveThousand.connections << "; statements compiled:" << differences(thousand, fiveThousand);
}

} // namespace
} // namespace zarv::test
