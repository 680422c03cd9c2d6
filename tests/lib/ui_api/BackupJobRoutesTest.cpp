// The backup job and file info routes of the running agent, over real backups.
#include "JobRoutesSupport.h"
#include "ui_api/json/JobStatus.h"

#include <Poco/String.h>

#include <future>
#include <set>

namespace zarv::test {
namespace {

// Drives real backup jobs over the agent's HTTP routes and freezes them at known points by holding
// replies of the storage double. A test that needs a job under way holds the PUT replies, waits
// until one is held, sends its requests, then releases them and polls the status document for the
// outcome. The agent and its doubles are shared by the suite, so separation comes from a fresh
// user per test and folders of their own. TearDown lifts both holds even after a failed ASSERT has
// left a test early, so that no hold reaches the next test.
class BackupJobRoutes : public JobRoutes {
protected:
    void SetUp() override { user = newPoolUser(); }
    void TearDown() override {
        service->releaseDeleteReplies();
        service->releasePutReplies();
    }

    HeaderList auth() const { return {authHeader(user.token)}; }

    // Files of several chunks, each chunk its own (none is stored once for two).
    static std::string makeLargeTree(const std::string& name) {
        const std::string folder = environment->root() + "/" + name + "-" + createRandomUuidString();
        Poco::File(folder).createDirectories();
        for (int file = 0; file < 6; ++file) {
            std::string text;
            for (int chunk = 0; chunk < 4; ++chunk) {
                // The name, file number and chunk number go into the repeated line, which makes
                // the content of each megabyte differ from the others.
                const std::string line = name + " file " + std::to_string(file) + " chunk " + std::to_string(chunk) + "\n";
                // Fills up to the next 1048576-byte boundary with whole lines, so it can overshoot
                // by less than a line. For "cancelled" a line has 25 bytes: 41944 of them give
                // 1048600, 24 past the first boundary, and the next chunk's text starts there.
                while (text.size() < (chunk + 1) * 1048576u)
                    text += line;
            }
            const std::string path = folder + "/file-" + std::to_string(file);
            writeWholeFile(path, text);
            // Timespan::SECONDS is 1000000 microseconds, so the file is dated 100 seconds back
            // rather than at the moment of writing.
            Poco::File(path).setLastModified(Poco::Timestamp() - 100 * Poco::Timespan::SECONDS);
        }
        return folder;
    }

    PoolUser user;
};

TEST_F(BackupJobRoutes, PlanBackupRunsOnceAtATime) {
    const std::string folder = makeTree("once");
    const std::string plan = addPlan(user.token, "Docs", folder);
    // Set before the job starts, so that its first upload is already caught and it cannot finish
    // before the second POST.
    service->holdPutReplies();
    ASSERT_EQ(request("POST", "/vrapi/backupplans/" + plan + "/backupjob", auth()).status, 200);
    ASSERT_TRUE(service->waitForHeldPut(std::chrono::seconds(30)));
    // The caller gets 200 for the deferred request too; the difference shows only in the agent's
    // log.
    EXPECT_EQ(request("POST", "/vrapi/backupplans/" + plan + "/backupjob", auth()).status, 200);
    EXPECT_TRUE(waitForText(agentLogPath(), "job already active for plan " + plan + "- deferring"));
    service->releasePutReplies();
    EXPECT_TRUE(waitForBackupStatus(user.token, plan, 4)) << statusDocument(user.token);

    EXPECT_EQ(request("DELETE", "/vrapi/backupplans/" + plan, auth()).status, 200);
    const UiApiReply deleted = request("POST", "/vrapi/backupplans/" + plan + "/backupjob", auth());
    // A deleted plan is refused with 400, and the body carries status 5 and the plan's id as its
    // description.
    EXPECT_EQ(deleted.status, 400);
    EXPECT_EQ(parse(deleted.body)["status"].asInt(), 5);
    EXPECT_EQ(errorText(deleted), plan);
}

TEST_F(BackupJobRoutes, AllPlansAndCancellation) {
    const std::string first = addPlan(user.token, "First", makeTree("first"));
    const std::string second = addPlan(user.token, "Second", makeTree("second"));
    const PoolUser other = newPoolUser();
    service->holdPutReplies();
    ASSERT_EQ(request("POST", "/vrapi/backupplans/" + first + "/backupjob", auth()).status, 200);
    ASSERT_TRUE(service->waitForHeldPut(std::chrono::seconds(30)));
    EXPECT_EQ(request("POST", "/vrapi/backupplans/backupjobs", auth()).status, 200);
    // The second plan's job must be listed before it is cancelled below, as a DELETE without a job
    // answers 400.
    EXPECT_TRUE(waitUntil([&] { return statusEntry(user.token, "backupJobs", "backupPlanGUID", second).isObject(); }));

    // Another identity cancels nothing of this one.
    EXPECT_EQ(request("DELETE", "/vrapi/backupplans/" + first + "/backupjob", {authHeader(other.token)}).status, 400);
    // Both cancels arrive while the uploads are still held; released earlier, the jobs could
    // complete before being cancelled.
    EXPECT_EQ(request("DELETE", "/vrapi/backupplans/" + first + "/backupjob", auth()).status, 200);
    EXPECT_EQ(request("DELETE", "/vrapi/backupplans/" + second + "/backupjob", auth()).status, 200);
    service->releasePutReplies();
    EXPECT_TRUE(waitForBackupStatus(user.token, first, 3)) << statusDocument(user.token);
    EXPECT_TRUE(waitForBackupStatus(user.token, second, 3)) << statusDocument(user.token);
    const UiApiReply again = request("DELETE", "/vrapi/backupplans/" + first + "/backupjob", auth());
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(parse(again.body)["status"].asInt(), 5);
    EXPECT_EQ(errorText(again), first);
}

// A long poll waiting as the page's does wakes with the cancelled job
// within a second of the DELETE's answer (plus the DELETE's own time, which
// a loaded machine lengthens the same way), while the job's own end still
// waits: the chunks its files under way had stored are released at the
// storage service, whose answers are held here.
TEST_F(BackupJobRoutes, ACancelShowsInTheStatusWithinASecond) {
    using Clock = std::chrono::steady_clock;
    const std::string plan = addPlan(user.token, "Cancelled", makeLargeTree("cancelled"));
    // Held from before the start, so that the release of chunks after the cancel blocks whenever
    // it comes.
    service->holdDeleteReplies();
    // The double also keeps chunks of earlier tests, so progress is counted from here: with 12
    // stored before, the wait below ends at 15.
    const std::size_t storedBefore = service->chunkCount();
    ASSERT_EQ(request("POST", "/vrapi/backupplans/" + plan + "/backupjob", auth()).status, 200);
    // Three chunks are enough for the job to have something to release, and few beside the roughly
    // 24 of the tree, so uploads remain to be held.
    ASSERT_TRUE(waitUntil([&] { return service->chunkCount() >= storedBefore + 3; }));
    service->holdPutReplies();
    ASSERT_TRUE(service->waitForHeldPut(std::chrono::seconds(30)));
    // Read once the job stands still. From here on only the polling thread touches the tag, which
    // it captures by reference.
    std::string etag = request("GET", "/vrapi/status", auth()).header("ETag");
    const Clock::time_point pollsEnd = Clock::now() + std::chrono::seconds(30);
    // launch::async gives the poll a thread of its own; a deferred call would start only at get(),
    // after the DELETE. Should an ASSERT leave the test early, the future's destructor still waits
    // for this thread.
    auto cancelShown = std::async(std::launch::async, [&] {
        while (Clock::now() < pollsEnd) {
            const UiApiReply poll = request("GET", "/vrapi/status", {authHeader(user.token), {"If-None-Match", etag}});
            // An answer other than 200 brings no new document: the old tag stays and the poll is
            // repeated until the deadline.
            if (poll.status != 200)
                continue;
            // Taken from each new document, even one without the cancel, so that the next poll
            // waits for the change after it.
            etag = poll.header("ETag");
            const Json::Value document = parse(poll.body);
            for (const Json::Value& entry : document["backupJobs"])
                if (entry["backupPlanGUID"].asString() == plan && entry["status"].asInt() == backup::kJobCancelled)
                    return Clock::now();
        }
        return Clock::time_point::max();
    });
    const Clock::time_point asked = Clock::now();
    ASSERT_EQ(request("DELETE", "/vrapi/backupplans/" + plan + "/backupjob", auth()).status, 200);
    const Clock::time_point answered = Clock::now();
    const Clock::time_point shown = cancelShown.get();
    // Only stored here and checked further down, so that both holds are lifted before an ASSERT
    // can end the test.
    const bool releaseHeld = service->waitForHeldDelete(std::chrono::seconds(30));
    service->releaseDeleteReplies();
    service->releasePutReplies();
    ASSERT_NE(shown, Clock::time_point::max()) << "never shown";
    // If the DELETE took 300 ms, the cancel may show up to 1300 ms after its answer. A poll that
    // returns before the answer gives a negative difference and passes.
    EXPECT_LT(shown - answered, std::chrono::seconds(1) + (answered - asked))
        << std::chrono::duration_cast<std::chrono::milliseconds>(shown - answered).count() << " ms";
    EXPECT_TRUE(releaseHeld) << "the job released no chunk: nothing held its end";
    // The job's own end follows: its summary, and no later status in place of the cancel.
    EXPECT_TRUE(waitUntil([&] {
        const Json::Value document = statusDocument(user.token);
        for (const Json::Value& event : document["events"])
            if (event["text"].asString().rfind("Backup for Cancelled canceled", 0) == 0)
                return true;
        return false;
    })) << statusDocument(user.token);
    EXPECT_TRUE(waitForBackupStatus(user.token, plan, backup::kJobCancelled)) << statusDocument(user.token);
}

TEST_F(BackupJobRoutes, JobListsAreNotImplemented) {
    // Neither request carries a token and the second names a random plan: the fixed text depends
    // on neither.
    for (const std::string& path : {std::string("/vrapi/backupplans/backupjobs"), "/vrapi/backupplans/" + createRandomUuidString() + "/backupjob"}) {
        const UiApiReply reply = request("GET", path);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "not implemented yet.");
        EXPECT_EQ(reply.header("Content-Type").rfind("text/plain", 0), 0u);
    }
}

TEST_F(BackupJobRoutes, FileInfoListsTheBackedUpFiles) {
    const std::string folder = makeTree("info");
    // Folder entries end with "/"; the rule names the folder the same way.
    const std::string plan = addPlan(user.token, "Docs", folder + "/");
    backUp(user.token, plan, "Docs");

    const Json::Value selected = parse(request("GET", "/vrapi/fileinfo", auth()).body);
    // Has to stop the test on failure, since entry 0 is read next.
    ASSERT_EQ(selected.size(), 1u) << selected;
    EXPECT_EQ(selected[0]["sourcePath"].asString(), folder + "/");

    const Json::Value children = parse(request("GET", "/vrapi/fileinfo/" + selected[0]["fileInfoGUID"].asString(), auth()).body);
    std::set<std::string> names;
    for (const Json::Value& child : children)
        names.insert(child["name"].asString());
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.bin", "sub"}));

    const Json::Value page = parse(request("GET", "/vrapi/localfiles?nameContains=a.t", auth()).body);
    EXPECT_EQ(page["totalFileCount"].asInt(), 1);
    // Slashes inside the query value are sent as %2F: "/tmp/x" becomes "%2Ftmp%2Fx", followed by
    // "/sub/c" in the same form. The value is a prefix, and one file below "sub" begins with it.
    const Json::Value rooted = parse(request("GET", "/vrapi/localfiles?pathBeginsWith=" + Poco::replace(folder, "/", "%2F") + "%2Fsub%2Fc", auth()).body);
    EXPECT_EQ(rooted["totalFileCount"].asInt(), 1) << rooted;

    // Another identity's catalog holds none of them.
    const PoolUser other = newPoolUser();
    EXPECT_EQ(parse(request("GET", "/vrapi/fileinfo", {authHeader(other.token)}).body).size(), 0u);
}

} // namespace
} // namespace zarv::test
