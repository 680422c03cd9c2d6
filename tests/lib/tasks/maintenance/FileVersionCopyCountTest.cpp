/*
 * Checks the pass that asks the service how many copies each chunk of a file version has and
 * records the smallest answer on the version. A test adds files whose versions have a chosen
 * number of chunks, scripts a reply for each chunk, executes the task and reads
 * replicationCountActual back. Versions that are locked or unfinished and symbolic links are
 * passed over without a request. The catalog, the service double and the trace come from the
 * shared fixture.
 */
#include "MaintenanceTaskFixture.h"

#include "tasks/FileVersionCopyCountMaintenanceTask.h"

namespace zarv::test {
namespace {

using backup::tasks::FileVersionCopyCountMaintenanceTask;

class FileVersionCopyCount : public MaintenanceTaskFixture {
protected:
    // Scripts each chunk of the version: a count, or a failure for -1.
    void scriptCopies(const data::StoredFileVersion& version, const std::vector<int>& copies) {
        // The version must have at least as many chunks as there are counts, because the iterator
        // moves on once per count without a check for the end.
        const auto chunks = chunksOf(version);
        auto chunk = chunks.begin();
        for (int count : copies) {
            // Replies are keyed by pool, chunk GUID and origin, so the origin must be built for
            // this very version and chunk.
            const std::string origin = data::makeChunkOriginID(version, *chunk);
            if (count < 0)
                service->setCopyCountReply(identity.vaultringID, chunk->dataGUID.str(), origin,
                                           ScriptedReply::jsonError(500, "failed"));
            else
                service->setCopyCount(identity.vaultringID, chunk->dataGUID.str(), origin, count);
            ++chunk;
        }
    }

    int actualCount(const data::StoredFileVersion& version) {
        // The GUID is enough to look up the versions, so the rest of the file record stays at its
        // defaults.
        data::FileInfo file;
        file.fileInfoGUID = version.fileInfoGUID;
        for (const auto& read : versionsOf(file))
            if (read.id == version.id)
                return read.replicationCountActual;
        // Differs from -1, which the task itself records when no chunk answered, so a version that
        // is not found cannot pass for that result.
        return -99;
    }

    std::size_t copyCountRequests() { return requestsTo("/vrapi/fileversioncopycount/").size(); }

    void run() { makeTask<FileVersionCopyCountMaintenanceTask>()->execute(); }
};

// The minimum covers only the chunks that answered: 3, 2, 3 gives 2, and a failure next to 4 gives
// 4, so a failed request counts neither as 0 nor as -1. Without an answer the result is -1.
TEST_F(FileVersionCopyCount, RecordsTheSmallestCountOverTheChunksThatAnswered) {
    struct Case {
        const char* name;
        std::vector<int> copies; // -1: the request fails
        int expected;
    };
    const Case cases[] = {
        {"3, 2, 3", {3, 2, 3}, 2},
        {"first fails, second 4", {-1, 4}, 4},
        {"all fail", {-1, -1}, -1},
        {"no chunk", {}, -1},
        {"a reply the command cannot read counts as a failure", {}, -1},
    };
    const std::string plan = addPlan("plan");
    // Holds pointers into the cases array, which lives until the end of the test.
    std::vector<std::pair<const Case*, data::StoredFileVersion>> versions;
    for (const Case& c : cases) {
        // One chunk for each scripted count, which is what scriptCopies needs. An empty list makes
        // a version without chunks.
        const data::FileInfo file = addFile(plan, 1, static_cast<int>(c.copies.size()));
        versions.emplace_back(&c, versionsOf(file).front());
        scriptCopies(versions.back().second, c.copies);
    }
    // The last case: one chunk answered {"copies": "3"}.
    const data::FileInfo odd = addFile(plan, 1, 1);
    const data::StoredFileVersion oddVersion = versionsOf(odd).front();
    const data::ChunkInfo oddChunk = chunksOf(oddVersion).front();
    service->setCopyCountReply(identity.vaultringID, oddChunk.dataGUID.str(),
                               data::makeChunkOriginID(oddVersion, oddChunk),
                               ScriptedReply::withBody(200, "application/json", R"({"copies": "3"})"));
    // Puts this version in place of the chunkless one the loop made for the last case. That file
    // stays in the catalog but is no longer looked at.
    versions.back().second = oddVersion;

    run();
    for (const auto& [c, version] : versions) {
        SCOPED_TRACE(c->name);
        EXPECT_EQ(c->expected, actualCount(version));
    }
    const auto request = requestsTo("/vrapi/fileversioncopycount/").front();
    EXPECT_EQ("0", request.header("X-Type"));
    EXPECT_TRUE(trace.hasLine("End of File Version Copy Count update..."));
}

TEST_F(FileVersionCopyCount, LockedAndUnfinishedVersionsAndSymbolicLinksAreNotAskedAbout) {
    const std::string plan = addPlan("plan");
    const data::FileInfo file = addFile(plan, 3, 1);
    const data::FileInfo link = addFile(plan, 1, 1, data::FileInfo::SymbolicLink);
    auto versions = versionsOf(file);
    auto version = versions.begin();
    const data::StoredFileVersion locked = *version++;
    const data::StoredFileVersion unfinished = *version++;
    const data::StoredFileVersion complete = *version;
    catalog->setVersionColumn(locked, "state", 1);
    catalog->setVersionColumn(unfinished, "status", 1);
    // 7 is a marker that no reply here would produce. Finding it afterwards shows that the pass
    // did not write to these versions, not even the -1 for an unknown count.
    for (const auto& v : {locked, unfinished, versionsOf(link).front()})
        catalog->setVersionColumn(v, "replicationCountActual", 7);
    scriptCopies(complete, {2});

    run();
    // Four versions exist, three of one file and one of the link, each with one chunk. A single
    // request therefore means that only the complete version was asked about.
    EXPECT_EQ(1u, copyCountRequests());
    EXPECT_EQ(7, actualCount(locked));
    EXPECT_EQ(7, actualCount(unfinished));
    EXPECT_EQ(7, actualCount(versionsOf(link).front()));
    EXPECT_EQ(2, actualCount(complete));
}

TEST_F(FileVersionCopyCount, NoFilesLogsTheClosingLines) {
    trace.attach();
    run();
    // The whole trace is compared, so the pass may log nothing else when there are no files.
    EXPECT_EQ((std::vector<std::string>{"=================================================",
                                        "End of File Version Copy Count update...",
                                        "================================================="}),
              trace.lines());
    EXPECT_EQ(0u, copyCountRequests());
}

TEST_F(FileVersionCopyCount, ACancelDuringThePauseAfterAFileEndsTheRunAtOnce) {
    const std::string plan = addPlan("plan");
    addFile(plan);
    addFile(plan);
    auto task = makeTask<FileVersionCopyCountMaintenanceTask>();
    cancelAtPause(1, task);
    task->execute();
    // The cancel comes in the pause after the first file. One pause and one request show that the
    // second file was not begun, and the closing lines are left out, unlike after a normal end.
    EXPECT_EQ(1u, requestsAtPauses().size());
    EXPECT_EQ(1u, copyCountRequests());
    EXPECT_FALSE(trace.contains("End of File Version Copy Count update..."));
}

TEST_F(FileVersionCopyCount, TheCreatorNamesTheTaskByPoolAndTheTaskWaitsForReplication) {
    auto task = backup::tasks::FileVersionCopyCountMaintenanceTaskCreator("FileVersionCopyCountMaintenance")
                    .createTask(identity);
    EXPECT_EQ("FileVersionCopyCountMaintenance-" + identity.vaultringID.toString(), task->name());
    EXPECT_EQ(Task::FileVersionCopyCount, task->type());
    // Lists compare element by element, so the order of the types is checked along with their
    // values.
    EXPECT_EQ((std::list<int>{5, 2}), task->waitForTypes());
    EXPECT_TRUE(task->preemptTypes().empty());
}

} // namespace
} // namespace zarv::test
