// The proof end to end: the agent's own set-up (LibraryCore with the backup
// initializer: its subsystems, start-up and stop as the agent program runs
// them) in private folders, against the storage-service double as its own
// program on an on-disk folder over real HTTP. Plans are backed up with
// FileProcessorSubsystem::startJob and restored through RecoverySubsystem.

#include "AgentUnderTest.h"
#include "RestoreTestSupport.h"
#include "StorageDoubleProgram.h"

#include "IdentityCatalog.h"

#include "filemonitor/BackupPlanList.h"
#include "filemonitor/RunFlag.h"

#include <climits>

namespace zarv::test {
namespace {

using Content = FileTreeBuilder::Content;
constexpr std::uint64_t kMiB = FileTreeBuilder::kMiB;

// The hard cases of a restore below tree.root()/hard, as a user's disk may
// hold them. Its root folder.
std::string buildHardestTree(const FileTreeBuilder& tree) {
    const std::string root = tree.folder("hard");
    // Each list of repeated characters comes to the 255 bytes that common Linux file systems allow
    // a name: 127 two-byte characters and an "a" make 254 + 1, and 85 three-byte characters make
    // 255. A limit counted in characters would get both wrong.
    const std::string two(254, 'x'), three(255, 'y');
    std::string twoBytes, threeBytes;
    for (int i = 0; i < 127; ++i)
        twoBytes += "\xc3\xa9"; // é
    for (int i = 0; i < 85; ++i)
        threeBytes += "\xe2\x82\xac"; // €
    // Names that break when they are trimmed, split at lines, passed to a shell, taken for an
    // option or pattern, or forced into UTF-8. The content repeats the name, so files swapped by a
    // restore would differ.
    for (const std::string& name : {std::string(" lead"), std::string("trail "), std::string("new\nline"),
                                    std::string("tab\tname"), std::string("back\\slash"), std::string("-rf"),
                                    std::string("*"), std::string("not utf-8 \xff\xfe"), std::string(255, 'a'),
                                    twoBytes + "a", threeBytes})
        tree.file("hard/names/" + name, "named " + name + "\n");
    // Here the newline falls in the middle of a child's path, not at its end.
    tree.file("hard/new\nline folder/inside", "inside\n");
    tree.file("hard/files/plain", "plain\n");
    tree.folder("hard/files/folder");
    // Relative targets resolve from hard/links, so "../files/plain" means hard/files/plain. The
    // dangling and looping links lead to no file, so they can come back only if the link text
    // itself was saved.
    for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
             {"to file", "../files/plain"}, {"to folder", "../files/folder"},
             {"absolute inside", tree.path("hard/files/plain")}, {"absolute outside", "/etc/hostname"},
             {"dangling", "no such entry"}, {"loop a", "loop b"}, {"loop b", "loop a"}, {"self", "self"},
             {"odd target", "new\nline \xff"}, {"old", "../files/plain"}})
        tree.link("hard/links/" + name, target);
    setTime(tree.path("hard/links/old"), 981173106); // 2001-02-03 04:05:06
    // The file is written before its mode is set, because a file of mode 0 could not be opened for
    // writing afterwards except by root.
    for (const auto& [name, mode] : std::vector<std::pair<std::string, mode_t>>{
             {"m0000", 0}, {"m0600", 0600}, {"m0640", 0640}, {"m0777", 0777}, {"m4755", 04755}, {"m2755", 02755}}) {
        const std::string path = tree.file("hard/modes/" + name, "mode " + name + "\n");
        ::chmod(path.c_str(), mode);
    }
    tree.file("hard/empty file", std::string());
    tree.folder("hard/empty folder");
    // The negative time is 1960-01-01, and the last, 2100-01-01, is beyond the 2,147,483,647
    // seconds a signed 32-bit time can hold.
    const std::pair<const char*, std::time_t> times[] = {
        {"hard/times/zero", 0}, {"hard/times/before 1970", -315619200}, {"hard/times/2100", 4102444800}};
    for (const auto& [relative, when] : times)
        setTime(tree.file(relative, "when\n"), when);
    const std::string fraction = tree.file("hard/times/fraction", "fraction\n");
    // Access and modification time, both with nanoseconds, which the whole seconds given to
    // setTime above do not carry.
    const struct timespec fractionTimes[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ::utimensat(AT_FDCWD, fraction.c_str(), fractionTimes, 0);
    // Opening a fifo for reading blocks until a writer comes, so a backup that treated it as a
    // file could hang. The expected tree leaves it out.
    tree.fifo("hard/fifo");

    // Folders of 250-byte names until the path passes PATH_MAX, a file at the bottom.
    int folder = ::open(tree.folder("hard/long").c_str(), O_PATH | O_DIRECTORY);
    std::string path = tree.path("hard/long");
    // The folders are made relative to a descriptor, since the kernel refuses one path string of
    // PATH_MAX bytes or more; path only keeps count of the length. Each level adds 251 bytes, so
    // with a PATH_MAX of 4096 at most 18 levels are needed and the letter stays within a to r.
    for (char letter = 'a'; path.size() < PATH_MAX + 300; ++letter) {
        const std::string name(250, letter);
        ::mkdirat(folder, name.c_str(), 0700);
        // The child is opened before its parent is closed, as the parent's descriptor is the only
        // way to reach it.
        const int child = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY);
        ::close(folder);
        folder = child;
        path += "/" + name;
    }
    const int bottom = ::openat(folder, "bottom", O_WRONLY | O_CREAT | O_EXCL, 0600);
    // Also the check of the whole descent: if a folder could not be made or opened, the
    // descriptors from there on are -1 and the write returns -1, not 7.
    EXPECT_EQ(7, ::write(bottom, "bottom\n", 7));
    ::close(bottom);
    ::close(folder);

    // Folder modes last: their files are in place.
    tree.file("hard/folders/f2775/file", "in 2775\n");
    // Once its folder is 0555, a user other than root can no longer create this file.
    tree.file("hard/folders/f0555/file", "in 0555\n");
    for (const auto& [name, mode] : std::vector<std::pair<std::string, mode_t>>{
             {"f2775", 02775}, {"f1777", 01777}, {"f0555", 0555}, {"f0000", 0}}) {
        const std::string folderPath = tree.folder("hard/folders/" + name);
        ::chmod(folderPath.c_str(), mode);
        // Set after the files inside were made, because adding an entry changes the folder's
        // modification time.
        setTime(folderPath, 1100000000);
    }
    return root;
}

// Makes a tree removable again: folders writable, then gone (paths beyond PATH_MAX too).
void removeTree(const std::string& path) {
    // The path stands in single quotes in a shell command, so it must not hold one itself. The
    // folders need the write bit back before rm can empty them, and the result is 0 only when both
    // commands succeed.
    EXPECT_EQ(0, std::system(("chmod -R u+rwx '" + path + "' && rm -rf '" + path + "'").c_str())) << path;
}

// Each case runs the agent's whole life, start-up to stop, inside the test
// process; the stop ends the shared timer for the rest of the process, as it
// does in the agent. So every case runs in a process of its own (DISABLED_
// here, registered in CMakeLists.txt).
class EndToEndTest : public ::testing::TestWithParam<data::BackupPlan::SharingPolicy>,
                     private WithoutCatalogTestApplication {
protected:
    // The order matters: the service's start yields the pool that the seeder needs, and the watch
    // exists before the first job so that it sees that job's statuses. The seeder and the watch
    // are pointers so that they can be made here, after the agent has started, and dropped before
    // it stops.
    EndToEndTest() {
        pool = storage.start({"e2e:secret"}).front();
        agent.start();
        seed = std::make_unique<BackupCatalogSeeder>(pool);
        watch = std::make_unique<RestoreWatch>();
        if (GetParam() == data::BackupPlan::kUserKey) {
            std::vector<unsigned char> userKey(32);
            // The bytes run 1, 8, 15 up to 218, 32 different values that each fit a byte, so a key
            // cut short or reordered would not pass for the right one.
            for (std::size_t i = 0; i < userKey.size(); ++i)
                userKey[i] = static_cast<unsigned char>(i * 7 + 1);
            seed->storeUserKey(userKey);
        }
        // The limit of 100 MiB keeps the files just above 10 MiB from being skipped for their
        // size.
        plan = seed->addPlan(BackupCatalogSeeder::PlanSettings::named("e2e", 100, GetParam()));
    }

    // Undoes the set-up in reverse. The service is stopped last, so the agent can still reach it
    // while it stops.
    ~EndToEndTest() override {
        watch.reset();
        seed.reset();
        agent.stop();
        storage.stop();
    }

    // The hard tree with the large files either side of 10 MiB and a path of
    // about 3,000 bytes, recorded and backed up once.
    void backUpTree() {
        root = buildHardTree(tree);
        tree.file("data/ten MiB", 10 * kMiB, Content::Mixed, 6);
        tree.file("data/sub/above ten MiB", 10 * kMiB + 1, Content::Incompressible, 7);
        std::string deep = "data/deep";
        // Twelve names of 250 bytes with their slashes make 3,012 bytes, long but still below
        // PATH_MAX, so calls that take a path keep working on it.
        for (int i = 0; i < 12; ++i)
            deep += "/" + std::string(250, static_cast<char>('a' + i));
        // The assertion itself creates the file; the length checked is that of the path it
        // returns.
        ASSERT_GT(tree.file(deep + "/file", kMiB + 1, Content::Mixed, 9).size(), 2900u);
        setTime(tree.path(deep + "/file"), 1000000000);
        // A file written in the second a job reads it stays marked for the next job.
        const std::time_t older = std::time(nullptr) - 100;
        // Only entries newer than the limit are moved back, so the special times given by the
        // builder survive. lstat looks at a link's own time, not at its target's.
        for (const std::string& entry : entriesBelow(root)) {
            struct stat info {};
            if (::lstat((root + "/" + entry).c_str(), &info) == 0 && info.st_mtime > older)
                setTime(root + "/" + entry, older);
        }
        // The row kept here stands for the whole folder: the restores below name it alone and
        // expect the tree beneath it.
        folderRow = seed->addTree(plan, root);
        // The agent was started before this plan was in the catalog, so the plan is announced
        // before its first job is asked for.
        getBackupNotificationCenter()->backupPlanCreated(seed->identity, plan);
        backUp();
    }

    // Waits up to five minutes for the job to end, then takes the last status the watch saw as its
    // outcome. The ASSERTs leave only this helper, so a caller carries on after a failure.
    void backUp() {
        auto& processor = agent.getSubsystem<FileProcessorSubsystem>();
        ASSERT_TRUE(processor.startJob(seed->identity, plan));
        auto job = processor.findJob(seed->identity, plan);
        ASSERT_TRUE(job);
        ASSERT_TRUE(job->waitForDone(300000));
        EXPECT_EQ(backup::kJobCompleted, watch->backupStatuses.back());
    }

    // Marks the rows of the entries changed, as the file monitor does.
    void markChanged(const std::vector<std::string>& relatives) {
        for (const std::string& relative : relatives) {
            // Read anew each time, because a job may have rewritten the row since; saving an older
            // copy would undo that.
            data::FileInfo file = row(relative);
            file.hasChanged = true;
            seed->save(file);
        }
    }

    // Looks the row up by absolute path within the current plan. A folder's path ends in a slash,
    // as in row("hard/"). A missing row fails the test but is still returned, invalid, since a
    // function with a result cannot use ASSERT.
    data::FileInfo row(const std::string& relative) {
        Poco::Data::Session s = seed->session();
        data::FileInfo info;
        data::FileInfoStore(&s).getFileInfo(tree.path(relative), plan, info);
        EXPECT_TRUE(info.isValid()) << relative;
        return info;
    }

    // The identity is passed twice, first as the one who asks and then as the one whose backup is
    // read; here they are the same. The job id filled in by the start is what the wait goes by.
    backup::RestoreJobStatus restore(const RestoreRequest& request) {
        std::string jobID;
        EXPECT_TRUE(agent.getSubsystem<RecoverySubsystem>().startRecovery(seed->identity, seed->identity, request,
                                                                          jobID));
        return watch->waitForRestore(jobID);
    }

    backup::RestoreJobStatus restoreAsOf(std::time_t moment, const std::string& destination) {
        PointInTimeRestoreRequest request;
        request.fileInfoGUID = folderRow.fileInfoGUID;
        request.destinationDirectory = destination;
        request.latestVersionOnDate = Poco::DateTime(Poco::Timestamp::fromEpochTime(moment));
        std::string jobID;
        EXPECT_TRUE(agent.getSubsystem<RecoverySubsystem>().startPointInTimeRecovery(seed->identity, request, jobID));
        return watch->waitForRestore(jobID);
    }

    // Restore destinations lie beside the source tree and the service's storage, so a name must be
    // neither "tree" nor "storage". An existing folder is returned with what it holds, so each
    // restore in a case takes a new name.
    static std::string folder(const std::string& name) {
        const std::string path = CatalogTestProcess::folders->root() + "/" + name;
        std::filesystem::create_directories(path);
        return path;
    }

    // The whole tree restored into an empty folder matches the original.
    void expectWholeTreeRestored(const std::string& name) {
        const std::string destination = folder(name);
        EXPECT_EQ(backup::kJobCompleted, restore(restoreListOf({folderRow.fileInfoGUID}, destination)).status);
        // The restored folder keeps its own name below the destination, hence "/data".
        expectSameTree(root, destination + "/data");
    }

    // Its data lies in a folder on disk and so outlasts the program, which the restart case relies
    // on.
    StorageDoubleProgram storage{CatalogTestProcess::folders->root() + "/storage", StorageDoubleProgram::freePort()};
    AgentUnderTest agent;
    VaultRingID pool;
    std::unique_ptr<BackupCatalogSeeder> seed;
    std::unique_ptr<RestoreWatch> watch;
    std::string plan;
    FileTreeBuilder tree{CatalogTestProcess::folders->root() + "/tree"};
    std::string root;
    data::FileInfo folderRow;
};

TEST_P(EndToEndTest, DISABLED_TheTreeComesBackWholeAndOneFileUnderANewName) {
    backUpTree();
    expectWholeTreeRestored("all");
    EXPECT_TRUE(seed->hasEvent("Restore operation complete: 14 files restored"))
        << ::testing::PrintToString(seed->events());

    const std::string destination = folder("named");
    RestoreRequest request = restoreListOf({row("data/empty").fileInfoGUID}, destination);
    request.fileList.push_back({row("data/sub/above ten MiB").fileInfoGUID, 0, "renamed"});
    // The first file is both listed and skipped. The skip must win, so that the destination holds
    // the renamed file and nothing else.
    request.skipFiles.push_back(row("data/empty").fileInfoGUID);
    EXPECT_EQ(backup::kJobCompleted, restore(request).status);
    EXPECT_EQ(std::vector<std::string>{"renamed"}, entriesBelow(destination));
    expectSameEntry(tree.path("data/sub/above ten MiB"), destination + "/renamed");
}

TEST_P(EndToEndTest, DISABLED_DeletedFilesComeBackInPlaceAfterTheirDeletionWasBackedUp) {
    backUpTree();
    const std::string before = folder("before");
    EXPECT_EQ(backup::kJobCompleted, restore(restoreListOf({folderRow.fileInfoGUID}, before)).status);
    std::filesystem::remove_all(root);
    // Four entries are marked, so the job records four deletions. The rest of the removed tree
    // stays unmarked and gets no deletion record.
    markChanged({"data/empty", "data/ten MiB", "data/sub/run.sh", "data/relative link"});
    backUp();
    EXPECT_EQ(4, seed->count("StoredFileVersion WHERE status = 3")); // the deletions

    // The empty destination means the original place. As the original is gone, the copy restored
    // beforehand serves for the comparison.
    EXPECT_EQ(backup::kJobCompleted, restore(restoreListOf({folderRow.fileInfoGUID}, "")).status);
    expectSameTree(before + "/data", root);
}

TEST_P(EndToEndTest, DISABLED_APointInTimeRestoreTakesTheVersionsOfTheMoment) {
    root = buildHardTree(tree);
    // One modification time for all entries makes the moments clear: 1400000000 is before it,
    // 1550000000 after it, and the change at 1600000000 comes later still.
    for (const std::string& entry : entriesBelow(root))
        setTime(root + "/" + entry, 1500000000);
    folderRow = seed->addTree(plan, root);
    getBackupNotificationCenter()->backupPlanCreated(seed->identity, plan);
    backUp();
    const std::string before = folder("before");
    EXPECT_EQ(backup::kJobCompleted, restore(restoreListOf({folderRow.fileInfoGUID}, before)).status);
    expectSameTree(root, before + "/data");

    tree.file("data/sub/secret", "changed\n");
    setTime(tree.path("data/sub/secret"), 1600000000);
    std::filesystem::remove(tree.path("data/sub/run.sh"));
    markChanged({"data/sub/secret", "data/sub/run.sh"});
    backUp();

    const std::string asOf = folder("as-of");
    // Both jobs ran long after this moment, yet the first versions are expected back, so versions
    // are chosen by the file's modification time and not by when they were backed up. The script
    // removed since must return as well.
    EXPECT_EQ(backup::kJobCompleted, restoreAsOf(1550000000, asOf).status);
    std::filesystem::remove(before + "/data/empty folder"); // as of a moment only stored versions count
    expectSameTree(before + "/data", asOf + "/data");

    EXPECT_EQ(backup::kJobFailed, restoreAsOf(1400000000, folder("too-early")).status);
    EXPECT_TRUE(seed->hasEvent("Restore operation complete: no files to restore at given date."));
}

TEST_P(EndToEndTest, DISABLED_ARestartedDoubleProgramServesTheSameBytes) {
    backUpTree();
    // The double is a separate process, so stopping it drops what it held in memory. The agent
    // keeps running and has to reach the new process.
    storage.stop();
    storage.start();
    expectWholeTreeRestored("after-restart");
}

// Recorded by the full scan's reconciliation, backed up by a real job,
// restored into an empty destination under the agent's umask: only the
// documented exceptions differ, and from another user's catalog the dropped
// mode bits as well.
TEST_P(EndToEndTest, DISABLED_TheHardestTreeComesBackAsItWasSavedButForTheDocumentedExceptions) {
    root = buildHardestTree(tree);
    BackupCatalogSeeder::PlanSettings settings = BackupCatalogSeeder::PlanSettings::named("hard", 100, GetParam());
    settings.includeRules = {root};
    // Replaces the constructor's plan, so that row() and backUp() work on the one whose include
    // rule covers this tree.
    plan = seed->addPlan(settings);
    {
        vrfm::BackupPlanList plans;
        plans.load(seed->identity);
        // The flag is raised for the scan, which runs on this thread, and then put back as it was.
        const bool running = vrfm::isFileMonitorRunning();
        vrfm::setFileMonitorRunning(true);
        for (const auto& monitored : plans.plans())
            if (monitored->backupPlanGUID() == plan)
                monitored->includeRules().fileScan(monitored->excludeRules(), *monitored, seed->identity);
        vrfm::setFileMonitorRunning(running);
    }
    folderRow = row("hard/");
    ASSERT_TRUE(folderRow.isValid());
    backUp();

    // Described before the restores, from the disk itself. The two checks after it guard against
    // an empty or partial description, which could match an equally poor restore.
    const auto original = describeTree(root);
    ASSERT_EQ(1u, original.count("links/old"));
    ASSERT_GT(original.size(), 50u);
    // Builds the tree a restore should give: the original without the entries that cannot be
    // saved, and with the dropped bits cleared from modes. Links keep theirs.
    const auto expected = [&](std::uint32_t dropped) {
        std::map<std::string, EntryState> entries;
        for (const auto& [relative, state] : original) {
            // PATH_MAX counts the terminating null, so with 4096 the longest usable path has 4,095
            // bytes; hence >= and not >.
            const bool beyondPathMax = root.size() + 1 + relative.size() >= PATH_MAX;
            const bool unreadable = relative == "modes/m0000" && ::geteuid() != 0;
            if (relative == "fifo" || beyondPathMax || unreadable)
                continue;
            EntryState kept = state;
            if (!S_ISLNK(kept.mode))
                kept.mode &= ~static_cast<mode_t>(dropped);
            entries[relative] = kept;
        }
        return entries;
    };
    const auto restoreAs = [&](const VRIdentifier& requester, const std::string& destination) {
        // The umask belongs to the whole process, so it also applies to the agent's threads that
        // write the files. Modes left to file creation would lose their group and other bits and
        // show up in the comparison.
        const mode_t previous = ::umask(077);
        std::string jobID;
        EXPECT_TRUE(agent.getSubsystem<RecoverySubsystem>().startRecovery(
            requester, seed->identity, restoreListOf({folderRow.fileInfoGUID}, destination), jobID));
        watch->waitForRestore(jobID);
        ::umask(previous);
        return describeTree(destination + "/hard");
    };

    const std::string own = folder("hard-own");
    const auto restored = restoreAs(seed->identity, own);
    EXPECT_EQ(expected(0), restored);
    EXPECT_EQ(981173106, restored.at("links/old").modified);

    IdentityCatalog other(seed->identity.vaultringID, newUserID());
    const std::string theirs = folder("hard-theirs");
    // The mask 07002 takes the set-user, set-group and sticky bits and write access for others:
    // 04755 becomes 0755, and 01777 becomes 0775.
    EXPECT_EQ(expected(07002), restoreAs(other.identity, theirs));

    removeTree(own);
    removeTree(theirs);
    removeTree(root);
}

// Runs each case once per kind of key; the last part of the test's name is PoolKey or UserKey.
INSTANTIATE_TEST_SUITE_P(Keys, EndToEndTest,
                         ::testing::Values(data::BackupPlan::kPoolKey, data::BackupPlan::kUserKey),
                         [](const auto& info) { return info.param == data::BackupPlan::kPoolKey ? "PoolKey" : "UserKey"; });

} // namespace
} // namespace zarv::test
