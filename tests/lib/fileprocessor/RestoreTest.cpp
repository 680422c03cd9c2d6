/*
 * Backs up small trees into a storage double, restores them through the recovery object and
 * compares the result with the source, the job records, the events and the trace. A test lays out
 * files, adds catalog rows for them and runs a backup; many then damage or reshape rows, chunks or
 * the destination before restoring. The rows decide what is restored, so several cases exist in
 * the catalog alone. A FileInfo in hand is a copy, which is why the tests read rows anew after a
 * backup and save each change back.
 */
#include "MonitoredPlan.h"
#include "RestoreTestSupport.h"

#include <functional>
#include <pthread.h>

namespace zarv::test {
namespace {

using Content = FileTreeBuilder::Content;
constexpr std::uint64_t kMiB = FileTreeBuilder::kMiB;

class RestoreTest : public RestoreFixture {
protected:
    // A tree of the hard cases below tree.root()/data, backed up once.
    void backUpHardTree() {
        root = buildHardTree(tree);
        folderRow = addTree(plan, root);
        ASSERT_TRUE(backUp(plan));
    }

    // Looks the row up by its full source path within the plan. A missing row fails the test but
    // still returns the invalid info, so callers go on with an empty id.
    data::FileInfo row(const std::string& relative) {
        Poco::Data::Session s = seed.session();
        data::FileInfo info;
        data::FileInfoStore(&s).getFileInfo(tree.path(relative), plan, info);
        EXPECT_TRUE(info.isValid()) << relative;
        return info;
    }

    // The mode bits of an entry (its own, not a link's target's).
    static int modeOf(const std::string& path) {
        // Zeroed first, so a failed lstat() yields mode 0 and not stray bytes. The mask 07777
        // keeps setuid, setgid and sticky beside the nine permission bits.
        struct stat info {};
        EXPECT_EQ(0, ::lstat(path.c_str(), &info)) << path;
        return static_cast<int>(info.st_mode & 07777);
    }

    // Gives a row its type, parent and name as the catalog may hold them.
    void placeRow(data::FileInfo row, data::FileInfo::Types type, const data::FileInfo& parent, const std::string& name) {
        // The row came by value, so the caller's copy keeps its old type, parent and name. The
        // source path is left as it was, which lets a row stand in the tree at a place its path
        // does not tell.
        row.type = type;
        row.parentFileInfoGUID = parent.fileInfoGUID;
        row.name = name;
        seed.save(row);
    }

    // home/x/notes.txt backed up as a folder, then a link row home/x to an
    // outside folder backed up too: the shape reconciliation leaves when a
    // link is replaced by a folder. The outside folder.
    std::string backUpLinkAndFolderOfOneName() {
        // The folder is backed up first, while x exists under home only as a folder. The link gets
        // its row afterwards, and a second backup stores its version. The result is two children
        // of home named x, one a folder and one a link.
        tree.file("home/x/notes.txt", "notes\n");
        root = tree.path("home");
        folderRow = addTree(plan, root);
        EXPECT_TRUE(backUp(plan));
        const std::string outside = tree.folder("outside");
        // Saved from a place of its own (one row per path), then put beside the folder.
        tree.link("elsewhere/x", outside);
        placeRow(seed.addFile(plan, tree.path("elsewhere/x")), data::FileInfo::SymbolicLink, folderRow, "x");
        EXPECT_TRUE(backUp(plan));
        return outside;
    }

    // The source folder and its catalog row, filled by the helpers above or by the test itself
    // before anything is restored.
    std::string root;
    data::FileInfo folderRow;
};

TEST_F(RestoreTest, AFolderRestoredIntoAnEmptyDestinationMatchesTheOriginalTree) {
    backUpHardTree();
    const std::string destination = restoreFolder("all");
    const auto last = restore(restoreListOf({folderRow.fileInfoGUID}, destination));
    EXPECT_EQ(backup::kJobCompleted, last.status);
    const std::string restored = destination + "/data";
    expectSameTree(root, restored);
    EXPECT_TRUE(hasEvent("Restore operation complete: 11 files restored")) << ::testing::PrintToString(events());
    EXPECT_TRUE(noTemporaryLeft(destination));

    const auto records = restoreRecordsOf(last.restoreGUID);
    // Fatal, because records[1] is read below. A finished job reports at least that it was queued,
    // that it was running and how it ended.
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(backup::kJobQueued, records.front().status);
    EXPECT_EQ(backup::kJobRunning, records[1].status);
    EXPECT_EQ(last.kbTotal, last.kbComplete);
    EXPECT_EQ(12, last.total); // eleven files and links and the empty folder
    // Checked on each record and not just the last, since the name must stay out of the early ones
    // too.
    for (const auto& record : records)
        EXPECT_EQ("", record.vaultringName);
}

TEST_F(RestoreTest, ANewNameIsUsedAndSkippedOrUnknownIdsAreLeftOut) {
    backUpHardTree();
    const std::string destination = restoreFolder("named");
    RestoreRequest request = restoreListOf({}, destination);
    // Three entries with three outcomes: a file under a new name, a folder that is also in
    // skipFiles, and an id the catalog does not know. Neither of the last two may stop the first.
    request.fileList.push_back({row("data/sub/secret").fileInfoGUID, 0, "renamed"});
    request.fileList.push_back({row("data/empty").fileInfoGUID, 0, ""});
    request.fileList.push_back({"no-such-id", 0, ""});
    request.skipFiles.push_back(row("data/empty").fileInfoGUID);
    restore(request);
    // The renamed file lies directly in the destination: a file listed by its own id does not
    // bring its source folders data and sub along.
    EXPECT_EQ(std::vector<std::string>{"renamed"}, entriesBelow(destination));
    expectSameEntry(tree.path("data/sub/secret"), destination + "/renamed");
    EXPECT_TRUE(trace.contains("Skipping file, fileInfo = " + row("data/empty").fileInfoGUID));
    EXPECT_TRUE(trace.contains("Failed to retrieve fileInfo for no-such-id"));
}

TEST_F(RestoreTest, WithoutDestinationDeletedFilesComeBackFromTheirNewestStoredVersion) {
    backUpHardTree();
    const std::string saved = restoreFolder("copy");
    // The reference copy is needed because sub is deleted below. Without copy_symlinks the links
    // would be followed and the copy would hold files in their place.
    std::filesystem::copy(root, saved + "/data",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    for (const std::string relative : {"/sub/run.sh", "/sub/deeper/three MiB", "/sub/secret"}) {
        struct stat info {};
        ASSERT_EQ(0, ::stat((root + relative).c_str(), &info));
        // A filesystem copy gets the time of copying, so the source's time is put back by hand
        // before the source goes away.
        setTime(saved + "/data" + relative, info.st_mtim.tv_sec);
    }
    std::filesystem::remove_all(root + "/sub");
    // Two of the three removed files are marked as changed for the next backup, the third, secret,
    // is not. The restore thus meets rows whose deletion was noted and one the test left alone.
    for (const std::string relative : {"data/sub/run.sh", "data/sub/deeper/three MiB"}) {
        data::FileInfo file = row(relative);
        file.hasChanged = true;
        seed.save(file);
    }
    ASSERT_TRUE(backUp(plan)); // records deletions

    // An empty destination means the original places, here the source tree itself with sub
    // missing.
    const auto last = restore(restoreListOf({folderRow.fileInfoGUID}, ""));
    EXPECT_EQ(backup::kJobCompleted, last.status);
    expectSameEntry(saved + "/data/sub/run.sh", root + "/sub/run.sh");
    expectSameEntry(saved + "/data/sub/deeper/three MiB", root + "/sub/deeper/three MiB");
    expectSameEntry(saved + "/data/sub/secret", root + "/sub/secret");
    // 4 and 7 make the 11 files and links of the tree: what stood below sub is gone and comes
    // back, the others are still in place and are left there.
    EXPECT_TRUE(hasEvent("Restore operation complete: 4 files restored 7 files not overwritten"))
        << ::testing::PrintToString(events());
}

TEST_F(RestoreTest, ExistingEntriesAreKeptWithoutOverwriteAndReplacedWithIt) {
    backUpHardTree();
    const std::string destination = restoreFolder("existing");
    const std::string target = tree.file("elsewhere/target", "untouched\n");
    tree.file("existing/kept", "mine\n");
    // One obstacle is a link to a file elsewhere, the other a plain file. The link's target is
    // kept apart so that a write through the link would show in its content.
    std::filesystem::create_symlink(target, destination + "/secret");
    std::filesystem::copy_file(tree.path("existing/kept"), destination + "/run.sh");

    // Without overwrite, the link counts as an existing entry just as the file does, which makes
    // two files not overwritten.
    restore(restoreListOf({row("data/sub/secret").fileInfoGUID, row("data/sub/run.sh").fileInfoGUID}, destination));
    EXPECT_EQ("mine\n", readWholeFile(destination + "/run.sh"));
    EXPECT_TRUE(hasEvent("Failed to restore file " + destination + "/run.sh - file exists"));
    EXPECT_TRUE(hasEvent("Restore operation complete: 0 files restored 2 files not overwritten"));

    // With overwrite, both names are replaced. The link itself must give way, and the file it
    // pointed to must keep its text.
    restore(restoreListOf({row("data/sub/secret").fileInfoGUID, row("data/sub/run.sh").fileInfoGUID}, destination, true));
    expectSameEntry(tree.path("data/sub/run.sh"), destination + "/run.sh");
    expectSameEntry(tree.path("data/sub/secret"), destination + "/secret"); // a file now, not the link
    EXPECT_EQ("untouched\n", readWholeFile(target));
    EXPECT_TRUE(hasEvent("Restore operation complete: 2 files restored"));
    EXPECT_TRUE(noTemporaryLeft(destination));
}

// Every file twice for one place in folders the run makes: the second finds
// the first there and leaves it.
TEST_F(RestoreTest, ATargetListedTwiceIsRestoredOnceInFoldersTheRunMakes) {
    backUpHardTree();
    const std::string destination = restoreFolder("twice");
    const auto last = restore(restoreListOf({folderRow.fileInfoGUID, folderRow.fileInfoGUID}, destination));
    EXPECT_EQ(backup::kJobCompleted, last.status);
    expectSameTree(root, destination + "/data");
    // Each of the 11 files and links is counted twice, once as restored and once as not
    // overwritten. A repeated target is thus no failure, and the job still completes.
    EXPECT_TRUE(hasEvent("Restore operation complete: 11 files restored 11 files not overwritten"))
        << ::testing::PrintToString(events());
    EXPECT_TRUE(hasEvent("Failed to restore file " + destination + "/data/sub/run.sh - file exists"));
    EXPECT_TRUE(noTemporaryLeft(destination + "/data"));
}

TEST_F(RestoreTest, ACorruptOrMissingChunkFailsOnlyItsFile) {
    backUpHardTree();
    // The id of the first chunk of the last version, which is the name the storage double knows it
    // by.
    const auto chunkOf = [&](const std::string& relative) {
        const auto versions = seed.catalog->versions(row(relative));
        return seed.catalog->chunks(versions.back()).front().dataGUID.str();
    };
    // Two different faults with two different outcomes: altered bytes fail the digest check and
    // count as a data error, an absent chunk counts as missing data. The third file, secret, shows
    // that the run goes on after both.
    ASSERT_TRUE(seed.service->corruptChunk(seed.identity.vaultringID, chunkOf("data/below 1 MiB"), 0));
    ASSERT_TRUE(seed.service->dropChunk(seed.identity.vaultringID, chunkOf("data/one MiB"), 0));
    const std::string destination = restoreFolder("faults");
    restore(restoreListOf({row("data/below 1 MiB").fileInfoGUID, row("data/one MiB").fileInfoGUID,
                    row("data/sub/secret").fileInfoGUID},
                   destination));
    EXPECT_EQ(std::vector<std::string>{"secret"}, entriesBelow(destination));
    EXPECT_TRUE(hasEvent("Failed to restore file " + destination + "/below 1 MiB - contents do not match expected result"));
    EXPECT_TRUE(hasEvent("Failed to restore file " + destination + "/one MiB - unable to data block"));
    EXPECT_TRUE(trace.contains("Failed to retrieve correct chunk.  Expected digest: "));
    EXPECT_TRUE(hasEvent("Restore operation complete: 1 files restored 1 files failed due to missing data 1 files "
                         "failed due to data error"))
        << ::testing::PrintToString(events());
}

// A version's chunk rows as a damaged or crafted catalog may hold them:
// every chunk's digest passes, the file they make is not the version.
TEST_F(RestoreTest, ChunkRowsThatDoNotMakeTheWholeVersionFailOnlyTheirFile) {
    // A chunk holds up to 1 MiB, so 3 MiB + 1 byte gives three full chunks and one of a single
    // byte, and 1 MiB + 1 gives two. The front chunk of the second file is a full, valid chunk
    // that can be slipped into the first file's rows.
    tree.file("data/four chunks", 3 * kMiB + 1, Content::Mixed, 6);
    tree.file("data/two chunks", kMiB + 1, Content::Compressible, 7);
    tree.file("data/small", "small\n");
    root = tree.path("data");
    folderRow = addTree(plan, root);
    ASSERT_TRUE(backUp(plan));
    const data::StoredFileVersion damaged = seed.catalog->versions(row("data/four chunks")).back();
    const std::list<data::ChunkInfo> ownList = seed.catalog->chunks(damaged);
    const std::vector<data::ChunkInfo> own(ownList.begin(), ownList.end());
    ASSERT_EQ(4u, own.size());
    const data::ChunkInfo foreign = seed.catalog->chunks(seed.catalog->versions(row("data/two chunks")).back()).front();
    const auto versionID = static_cast<Poco::Int64>(damaged.id);
    // Replaces all chunk rows of the damaged version. Each row is inserted under versionID
    // whatever version it came from, which is how a chunk of another file gets in. The values have
    // to stay in the order of kChunkInfoColumns.
    const auto setRows = [&](std::vector<data::ChunkInfo> rows) {
        Poco::Data::Session s = seed.session();
        s << "DELETE FROM ChunkInfo WHERE storedFileVersionID = ?", Poco::Data::Keywords::bind(versionID),
            Poco::Data::Keywords::now;
        for (data::ChunkInfo& chunk : rows) {
            // The accessors do not give variables that use() can bind, so the values are copied
            // into locals that live until the statement has run.
            std::string dataGUID = chunk.dataGUID.str(), digest = chunk.plainTextDigest();
            Poco::UInt64 offset = chunk.offsetInFile;
            s << "INSERT INTO ChunkInfo(" + data::kChunkInfoColumns + ") VALUES(?, ?, ?, ?, ?, ?)",
                Poco::Data::Keywords::use(dataGUID), Poco::Data::Keywords::bind(versionID),
                Poco::Data::Keywords::use(chunk.ordinal), Poco::Data::Keywords::use(chunk.size),
                Poco::Data::Keywords::use(offset), Poco::Data::Keywords::use(digest), Poco::Data::Keywords::now;
        }
    };
    // Indexes count from 0, so without(3) drops the last of the four rows and without(1) leaves a
    // gap of 1 MiB after the first.
    const auto without = [&](std::size_t index) {
        std::vector<data::ChunkInfo> rows = own;
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(index));
        return rows;
    };
    // Keeps the foreign chunk's id, size and digest and changes just its place. with(5, 3 * kMiB +
    // 1) puts it right behind the version's last byte; with(0, 0) puts it first, at an offset the
    // version's own first chunk also claims.
    const auto with = [&](std::int32_t ordinal, std::uint64_t offset) {
        std::vector<data::ChunkInfo> rows = own;
        data::ChunkInfo added = foreign;
        added.ordinal = ordinal;
        added.offsetInFile = offset;
        rows.push_back(added);
        return rows;
    };
    const struct {
        const char* name;
        std::vector<data::ChunkInfo> rows;
    } cases[] = {{"last row missing", without(3)},
                 {"middle row missing", without(1)},
                 {"another file's row at the end", with(5, 3 * kMiB + 1)},
                 {"another file's row first", with(0, 0)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setRows(c.rows);
        // The index of the case names its folder, so no case finds what an earlier one restored,
        // and the event that names the path belongs to this case alone.
        const std::string destination = restoreFolder(std::to_string(&c - cases));
        tree.file("kept", "what was there\n");
        // A file already stands at the target and the restore may overwrite. It must survive all
        // the same: a version that does not come together whole may not replace what is there.
        std::filesystem::create_directories(destination + "/data");
        std::filesystem::copy_file(tree.path("kept"), destination + "/data/four chunks");
        EXPECT_EQ(backup::kJobCompleted, restore(restoreListOf({folderRow.fileInfoGUID}, destination, true)).status);
        // Compared inside EXPECT_TRUE, since EXPECT_EQ would print the contents on failure, here
        // possibly 3 MiB of them.
        EXPECT_TRUE(readWholeFile(destination + "/data/four chunks") == "what was there\n");
        expectSameEntry(tree.path("data/two chunks"), destination + "/data/two chunks");
        expectSameEntry(tree.path("data/small"), destination + "/data/small");
        EXPECT_TRUE(noTemporaryLeft(destination));
        EXPECT_TRUE(hasEvent("Failed to restore file " + destination +
                             "/data/four chunks - contents do not match expected result"));
    }
    // The same summary text is expected from each case, so hasEvent() inside the loop could be
    // satisfied by an earlier one. Counting exactly four shows that each run ended that way.
    const std::vector<std::string> all = events();
    EXPECT_EQ(4, std::count(all.begin(), all.end(),
                            "Restore operation complete: 2 files restored 1 files failed due to data error"))
        << ::testing::PrintToString(all);

    setRows(own); // the rows as stored give the file back
    const std::string destination = restoreFolder("whole");
    restore(restoreListOf({folderRow.fileInfoGUID}, destination));
    expectSameTree(root, destination + "/data");
}

TEST_F(RestoreTest, ACancelDuringADownloadLeavesTheDestinationUnchanged) {
    backUpHardTree();
    const std::string destination = restoreFolder("cancel");
    std::string jobID;
    // Runs in the middle of the job, when the first chunk is asked for. After both cancels the
    // chunk is still delivered by the default source, so the download itself succeeds and nothing
    // but the cancel can keep the file from the destination.
    recovery->setChunkSource([&](const VaultRingID& pool, const data::ChunkInfo& chunk, const UserID& owner,
                                 const std::string& origin, std::ostream& out, const StreamProgress& progress) {
        // Another identity's cancel leaves the job running.
        recovery->cancelRecovery(VRIdentifier(seed.identity.vaultringID, UserID(createRandomUuidString()),
                                              seed.identity.machineID),
                                 jobID);
        recovery->cancelRecovery(seed.identity, jobID);
        return defaultRestoreChunkSource()(pool, chunk, owner, origin, out, progress);
    });
    ASSERT_TRUE(recovery->startRecovery(seed.identity, seed.identity,
                                        restoreListOf({row("data/sub/deeper/three MiB").fileInfoGUID}, destination), jobID));
    EXPECT_EQ(backup::kJobCancelled, waitForRestore(jobID).status);
    EXPECT_TRUE(entriesBelow(destination).empty());
    EXPECT_TRUE(hasEvent("Restore operation canceled: 0 files restored"));

    // The folders a cancelled run made still get their modes and times.
    const std::string folders = restoreFolder("cancel-folders");
    // The cancelling chunk source is still installed, so this job too is stopped at its first
    // chunk, after it has made the folders.
    ASSERT_TRUE(recovery->startRecovery(seed.identity, seed.identity, restoreListOf({row("data/sub").fileInfoGUID}, folders),
                                        jobID));
    EXPECT_EQ(backup::kJobCancelled, waitForRestore(jobID).status);
    for (const std::string relative : {"sub", "sub/deeper"}) {
        struct stat original {}, restored {};
        ASSERT_EQ(0, ::stat(tree.path("data/" + relative).c_str(), &original));
        ASSERT_EQ(0, ::stat((folders + "/" + relative).c_str(), &restored)) << relative;
        EXPECT_EQ(original.st_mode, restored.st_mode) << relative;
        EXPECT_EQ(original.st_mtim.tv_sec, restored.st_mtim.tv_sec) << relative;
    }
}

TEST_F(RestoreTest, CountsOfRestoredAndOtherFailuresMakeTheSummary) {
    backUpHardTree();
    // A row whose name climbs out of the destination. It gets a version so that the run cannot
    // drop it just for having nothing stored.
    data::FileInfo crafted = seed.catalog->addFile(plan, root + "/x", data::FileInfo::File);
    crafted.name = "../x";
    crafted.latestFileVersionNum = 1;
    crafted.parentFileInfoGUID = folderRow.fileInfoGUID;
    seed.save(crafted);
    seed.catalog->addVersion(crafted, Poco::DateTime(), data::StoredFileVersion::StatusStored, 0);
    // One folder deeper than usual: a file written as ../x would land in inner, which belongs to
    // this test and can be checked at the end.
    const std::string destination = restoreFolder("inner") + "/in";
    std::filesystem::create_directories(destination);
    restore(restoreListOf({row("data/sub/secret").fileInfoGUID, row("data/sub/run.sh").fileInfoGUID,
                    row("data/relative link").fileInfoGUID, crafted.fileInfoGUID},
                   destination));
    // The three restored include the relative link, as links are counted as files. The refused
    // name fails its own entry and not the job.
    EXPECT_TRUE(hasEvent("Restore operation complete: 3 files restored 1 files failed due to other error"))
        << ::testing::PrintToString(events());
    EXPECT_FALSE(std::filesystem::exists(destination + "/../x"));
}

TEST_F(RestoreTest, UnsafeOrEmptyRequestsAreRefusedBeforeAnyJob) {
    std::string jobID;
    RestoreRequest empty;
    EXPECT_FALSE(recovery->startRecovery(seed.identity, seed.identity, empty, jobID));
    // A refused request leaves the caller's id untouched, and the same variable is passed to the
    // calls below.
    EXPECT_EQ("", jobID);
    // Each pair is wrong in one respect. The first two have a bad destination and no new name; the
    // others have an empty destination, which a user's own catalog permits, so their refusal can
    // come only from the name.
    for (const auto& [destination, name] : std::vector<std::pair<std::string, std::string>>{
             {"relative", ""}, {"/a/../b", ""}, {"", "../x"}, {"", "a/b"}, {"", ".."}, {"", "/etc/x"}}) {
        RestoreRequest request = restoreListOf({"id"}, destination);
        request.fileList.front().newFileName = name;
        EXPECT_FALSE(recovery->startRecovery(seed.identity, seed.identity, request, jobID)) << destination << name;
    }
    // Refused first for naming no folder. With an id filled in, the relative destination is the
    // remaining reason.
    PointInTimeRestoreRequest noFolder;
    EXPECT_FALSE(recovery->startPointInTimeRecovery(seed.identity, noFolder, jobID));
    noFolder.fileInfoGUID = "folder";
    noFolder.destinationDirectory = "x/y";
    EXPECT_FALSE(recovery->startPointInTimeRecovery(seed.identity, noFolder, jobID));
    // No record was published at all, not even a queued one, so the refusals came before a job
    // existed.
    EXPECT_TRUE(restoreRecords.empty());
    recovery->cancelRecovery(seed.identity, "unknown"); // nothing happens
}

TEST_F(RestoreTest, APointInTimeRestoreTakesTheVersionStoredAtTheMoment) {
    const std::string changing = tree.file("data/changing", "old content\n");
    const std::string deleted = tree.file("data/deleted later", "was here\n");
    // The backups both run at the present time, so the versions can be told apart by the files'
    // own times alone: 1500000000 for the old content, 1600000000 for the new, and 1550000000 as
    // the moment asked for.
    setTime(changing, 1500000000);
    setTime(deleted, 1500000000);
    root = tree.path("data");
    folderRow = addTree(plan, root);
    ASSERT_TRUE(backUp(plan));
    tree.file("data/changing", "new content\n");
    setTime(changing, 1600000000);
    std::filesystem::remove(deleted);
    for (const std::string relative : {"data/changing", "data/deleted later"}) {
        data::FileInfo file = row(relative);
        // No monitor watches the tree here, so the rows are marked by hand for the second backup
        // to take up the new content and the deletion.
        file.hasChanged = true;
        seed.save(file);
    }
    ASSERT_TRUE(backUp(plan));

    PointInTimeRestoreRequest request;
    request.fileInfoGUID = folderRow.fileInfoGUID;
    request.destinationDirectory = restoreFolder("asof");
    request.latestVersionOnDate = Poco::DateTime(Poco::Timestamp::fromEpochTime(1550000000));
    EXPECT_EQ(backup::kJobCompleted, restoreAsOf(request).status);
    EXPECT_EQ("old content\n", readWholeFile(request.destinationDirectory + "/data/changing"));
    // The deletion was noted after the moment asked for, so the file still belongs to the folder
    // as it was then.
    EXPECT_EQ("was here\n", readWholeFile(request.destinationDirectory + "/data/deleted later"));

    // Earlier than both files' versions. The job fails and says why in an event.
    request.latestVersionOnDate = Poco::DateTime(Poco::Timestamp::fromEpochTime(1400000000));
    EXPECT_EQ(backup::kJobFailed, restoreAsOf(request).status);
    EXPECT_TRUE(hasEvent("Restore operation complete: no files to restore at given date."));

    // Now the id is that of a file while the date still lies before its versions. The job fails as
    // before but adds no event, which the unchanged count shows.
    const std::size_t before = events().size();
    request.fileInfoGUID = row("data/changing").fileInfoGUID;
    EXPECT_EQ(backup::kJobFailed, restoreAsOf(request).status);
    EXPECT_EQ(before, events().size());
}


// A catalog written elsewhere (another member of a shared plan) may make a
// folder row its own ancestor: the walk refuses the row again, the rest comes back.
TEST_F(RestoreTest, FolderRowsThatAreTheirOwnAncestorsAreWalkedOnce) {
    tree.file("loops/self/a.txt", "in self\n");
    tree.file("loops/pair/b.txt", "in pair\n");
    tree.file("loops/pair/inner/c.txt", "in inner\n");
    root = tree.path("loops");
    folderRow = addTree(plan, root);
    ASSERT_TRUE(backUp(plan));
    // The row becomes its own parent, a loop of one. It is no longer a child of loops, so the
    // restore below has to name it by its own id.
    const data::FileInfo self = row("loops/self");
    placeRow(self, data::FileInfo::Folder, self, "self");
    const data::FileInfo pair = row("loops/pair");
    // A loop of two: inner is still a child of pair, and pair becomes a child of inner. A walk
    // from pair meets inner and then pair again.
    placeRow(pair, data::FileInfo::Folder, row("loops/pair/inner"), "pair");

    const std::string listed = restoreFolder("list");
    EXPECT_EQ(backup::kJobCompleted, restore(restoreListOf({self.fileInfoGUID}, listed)).status);
    EXPECT_EQ("in self\n", readWholeFile(listed + "/self/a.txt"));
    EXPECT_TRUE(trace.contains("Folder is its own ancestor in the catalog, not walked again: " + self.fileInfoGUID));

    PointInTimeRestoreRequest request;
    request.fileInfoGUID = pair.fileInfoGUID;
    request.destinationDirectory = restoreFolder("asof");
    EXPECT_EQ(backup::kJobCompleted, restoreAsOf(request).status);
    // Each entry appears once, and there is no pair/inner/pair, which a second walk of the row
    // would have made.
    EXPECT_EQ((std::vector<std::string>{"pair", "pair/b.txt", "pair/inner", "pair/inner/c.txt"}),
              entriesBelow(request.destinationDirectory));
    EXPECT_TRUE(trace.contains("Folder is its own ancestor in the catalog, not walked again: " + pair.fileInfoGUID));
    EXPECT_TRUE(hasEvent("Restore operation complete: 2 files restored")) << ::testing::PrintToString(events());
}

TEST_F(RestoreTest, ATreeTwoHundredFoldersDeepComesBackWhole) {
    // The names repeat the digits 0 to 9, so the path grows by 2 bytes a level to 404 in all. That
    // tries the depth of the walk while the path stays far below PATH_MAX.
    std::string deep = "deep";
    for (int level = 0; level < 200; ++level)
        deep += "/" + std::to_string(level % 10);
    tree.file(deep + "/bottom.txt", "at the bottom\n");
    tree.file("deep/top.txt", "at the top\n");
    root = tree.path("deep");
    folderRow = addTree(plan, root);
    ASSERT_TRUE(backUp(plan));
    const std::string listed = restoreFolder("list");
    EXPECT_EQ(backup::kJobCompleted, restore(restoreListOf({folderRow.fileInfoGUID}, listed)).status);
    expectSameTree(root, listed + "/deep");
    PointInTimeRestoreRequest request;
    request.fileInfoGUID = folderRow.fileInfoGUID;
    request.destinationDirectory = restoreFolder("asof");
    EXPECT_EQ(backup::kJobCompleted, restoreAsOf(request).status);
    EXPECT_EQ("at the bottom\n", readWholeFile(request.destinationDirectory + "/" + deep + "/bottom.txt"));
}

// Runs the work on a thread of a small stack: what it does must not grow with its input.
void runOnSmallStack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(0, ::pthread_attr_init(&attributes));
    // 512 KiB shared among some 5000 levels is about 100 bytes a level, less than a recursive walk
    // could live on. A walk that calls itself for each folder would therefore overflow here.
    ASSERT_EQ(0, ::pthread_attr_setstacksize(&attributes, 512 * 1024));
    pthread_t thread;
    // pthread_create() takes a plain function, so the lambda captures nothing and gets the work
    // through its void pointer. Passing the address of the caller's object is valid because the
    // thread is joined before this function returns. The const_cast is just for the void pointer;
    // the lambda reads it back as const.
    ASSERT_EQ(0, ::pthread_create(
                     &thread, &attributes,
                     [](void* argument) -> void* {
                         (*static_cast<const std::function<void()>*>(argument))();
                         return nullptr;
                     },
                     const_cast<std::function<void()>*>(&work)));
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attributes);
}

// A chain of folder rows deeper than a stack holds frames: the walks keep their own.
TEST_F(RestoreTest, TheFolderWalksTakeAnyDepthOfRows) {
    constexpr std::size_t kDepth = 5000;
    // The chain exists as rows only. Its paths grow by 2 bytes a level to over 10,000 bytes, more
    // than a single call to the system accepts on Linux.
    const data::FileInfo top = seed.catalog->addFile(plan, tree.path("chain"), data::FileInfo::Folder);
    data::FileInfo file;
    {
        Poco::Data::Session s = seed.session();
        // One transaction for the 5001 rows, so they are not committed one by one. The commit
        // comes before the session is closed and before other sessions read them.
        data::PocoTransactionHelper transaction(s);
        data::FileInfoStore store(&s);
        data::FileInfo parent = top;
        // The levels 0 to 4999 become folders and level 5000 the file, each a child of the one
        // before. Copying the parent keeps the fields not set here, such as the plan.
        for (std::size_t level = 0; level <= kDepth; ++level) {
            data::FileInfo entry = parent;
            entry.fileInfoGUID = createRandomUuidString();
            entry.sourcePath = parent.sourcePath + "/d";
            entry.name = "d";
            entry.parentFileInfoGUID = parent.fileInfoGUID;
            if (level == kDepth) {
                entry.type = data::FileInfo::File;
                entry.latestFileVersionNum = 1;
                file = entry;
            }
            ASSERT_TRUE(store.setFileInfo(entry)) << store.getLastError();
            parent = entry;
        }
        transaction.commit();
    }
    // The version is dated in the past so that the walk as of now finds it. The row is read back
    // first, since the copy kept from the loop is what was given to the store and not what it
    // holds.
    seed.catalog->addVersion(seed.reread(file), Poco::DateTime(Poco::Timestamp::fromEpochTime(1500000000)));
    RestorePlan listed, asOf;
    runOnSmallStack([&] {
        // The session and store are opened inside the work, on the thread that uses them.
        Poco::Data::Session s = seed.session();
        data::FileInfoStore files(&s);
        collectChildFiles(top, listed, files, "/restored/chain", "/restored", false, {});
        collectChildFilesAsOf(top, asOf, files, s, "/restored/chain", "/restored", false, Poco::DateTime());
    });
    for (const RestorePlan* walked : {&listed, &asOf}) {
        ASSERT_EQ(1u, walked->targets.size());
        EXPECT_EQ(file.fileInfoGUID, walked->targets.front().fileInfoGUID());
        // The 5000 folders of the loop and top itself. The file is the single target, and the last
        // folder listed has to be the one directly above it.
        EXPECT_EQ(kDepth + 1, walked->folders.size());
        EXPECT_EQ(walked->folders.back().path + "/", *walked->targets.front().destinationDirectory);
    }
}

TEST_F(RestoreTest, AUserKeyPlanRestoresAPathOfAboutThreeThousandBytes) {
    // The bytes run from 1 to 218 in steps of 7, so no two are alike and a key that is shifted or
    // cut short would not pass for this one.
    std::vector<unsigned char> userKey(32);
    for (std::size_t i = 0; i < userKey.size(); ++i)
        userKey[i] = static_cast<unsigned char>(i * 7 + 1);
    seed.storeUserKey(userKey);
    const std::string userPlan =
        seed.addPlan(BackupCatalogSeeder::PlanSettings::named("own key", 100, data::BackupPlan::kUserKey));
    // 12 names of 250 bytes, each with its slash, add 3012 bytes. Each name stays below the usual
    // limit of 255 and the whole path below PATH_MAX, so ordinary calls can still create the
    // source.
    std::string deep = "deep";
    for (int i = 0; i < 12; ++i)
        deep += "/" + std::string(250, static_cast<char>('a' + i));
    const std::string file = tree.file(deep + "/file", FileTreeBuilder::kMiB + 1, Content::Mixed, 9);
    // Makes sure that the path is really as long as the test needs, whatever the length of the
    // test's root.
    ASSERT_GT(file.size(), 2900u);
    const data::FileInfo top = seed.addTree(userPlan, tree.path("deep"));
    ASSERT_TRUE(backUp(userPlan));
    const std::string destination = restoreFolder("own");
    EXPECT_EQ(backup::kJobCompleted, restore(restoreListOf({top.fileInfoGUID}, destination)).status);
    expectSameEntry(file, destination + "/" + deep + "/file");
    EXPECT_TRUE(hasEvent("Restore operation complete: 1 files restored"));
}

TEST_F(RestoreTest, ADoubleRestartedOnItsDataFolderServesTheSameChunks) {
    backUpHardTree();
    const std::string state = CatalogTestProcess::folders->root() + "/double-state";
    seed.service->saveState(state);
    const auto mode = [](const std::string& path) {
        return static_cast<int>(std::filesystem::status(path).permissions() & std::filesystem::perms::all);
    };
    // The saved state is for its owner alone: no access for group or others, neither to the chunk
    // folder nor to the state file.
    EXPECT_EQ(0700, mode(state + "/chunks"));
    EXPECT_EQ(0600, mode(state + "/state.json"));
    const std::size_t chunks = seed.service->chunkCount();
    // The old double is destroyed before its successor exists, so the chunks served below can come
    // only from the folder just loaded.
    seed.service.reset();
    seed.service = std::make_unique<StorageServiceDouble>();
    seed.service->loadState(state);
    EXPECT_EQ(chunks, seed.service->chunkCount());

    const std::string destination = restoreFolder("again");
    EXPECT_EQ(backup::kJobCompleted, restore(restoreListOf({folderRow.fileInfoGUID}, destination)).status);
    expectSameTree(root, destination + "/data");
}

TEST_F(RestoreTest, ALinkAndAFolderOfOneNameGiveTheFolderWithItsFilesInside) {
    const std::string outside = backUpLinkAndFolderOfOneName();
    const std::string destination = restoreFolder("inside");
    restore(restoreListOf({folderRow.fileInfoGUID}, destination));
    // The file must lie in a real folder x. Had the link taken the name first, notes.txt would
    // have been written through it into outside, which is checked next.
    EXPECT_EQ("notes\n", readWholeFile(destination + "/home/x/notes.txt"));
    EXPECT_TRUE(entriesBelow(outside).empty());
    EXPECT_TRUE(hasEvent("Restore operation complete: 1 files restored 1 files not overwritten"))
        << ::testing::PrintToString(events());

    // A file of the same name now waits behind the link, so a write through it would change
    // visible content and not just add an entry.
    tree.file("outside/notes.txt", "theirs\n");
    const std::string again = restoreFolder("overwrite");
    restore(restoreListOf({folderRow.fileInfoGUID}, again, true));
    EXPECT_EQ("notes\n", readWholeFile(again + "/home/x/notes.txt"));
    EXPECT_EQ("theirs\n", readWholeFile(outside + "/notes.txt"));
    // With overwrite, the link may not replace the folder that holds restored files. It is counted
    // as failed, where without overwrite it was merely not overwritten.
    EXPECT_TRUE(hasEvent("Restore operation complete: 1 files restored 1 files failed due to other error"))
        << ::testing::PrintToString(events());
}

TEST_F(RestoreTest, NothingIsWrittenThroughALinkAlreadyInTheDestination) {
    tree.file("home/x/notes.txt", "notes\n");
    tree.file("home/x/y/inner.txt", "inner\n");
    tree.folder("home/e");
    tree.folder("home/f");
    root = tree.path("home");
    folderRow = addTree(plan, root);
    ASSERT_TRUE(backUp(plan));
    // The mode 0755 is fixed here and compared after each run, so a mode restored through a link
    // would show even if no file was written.
    const std::string outside = tree.folder("outside");
    ::chmod(outside.c_str(), 0755);
    // The folders are made as real ones in the destination, then link is placed to point at
    // outside. In the first case x is the link itself; in the second x is real and the link sits
    // one level lower, so a check of the top folder alone would miss it. refused is the path the
    // trace has to name.
    struct Case {
        const char* name;
        std::vector<std::string> folders;
        std::string link;
        std::string refused;
    } cases[] = {{"x", {"home"}, "home/x", "home/x"}, {"y", {"home/x"}, "home/x/y", "home/x/y"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Permission to overwrite entries must not turn into permission to follow links, so both
        // settings have to give the same result.
        for (bool overwrite : {false, true}) {
            const std::string destination = restoreFolder(std::string(c.name) + (overwrite ? "-over" : ""));
            for (const std::string& folder : c.folders)
                std::filesystem::create_directories(destination + "/" + folder);
            std::filesystem::create_directory_symlink(outside, destination + "/" + c.link);
            // The empty folders try the modes and not the contents: e is met as a link, f as a
            // real folder that was there before the run.
            std::filesystem::create_directory_symlink(outside, destination + "/home/e");
            std::filesystem::create_directories(destination + "/home/f");
            ::chmod((destination + "/home/f").c_str(), 0755);
            restore(restoreListOf({folderRow.fileInfoGUID}, destination, overwrite));
            EXPECT_TRUE(entriesBelow(outside).empty());
            EXPECT_EQ(0755, modeOf(outside));
            // A folder that already existed keeps the mode it had; the restore does not put the
            // one from the catalog on it.
            EXPECT_EQ(0755, modeOf(destination + "/home/f"));
            EXPECT_TRUE(trace.contains(destination + "/" + c.refused + " is no folder below " + destination));
        }
    }
}

TEST_F(RestoreTest, AnotherUsersCatalogNeedsADestinationAndLosesTheDangerousBits) {
    tree.file("a/setuid", "x\n");
    tree.file("a/setgid", "x\n");
    tree.file("a/open", "x\n");
    tree.folder("a/shared");
    root = tree.path("a");
    folderRow = addTree(plan, root);
    const std::pair<const char*, int> modes[] = {{"setuid", 04755}, {"setgid", 02755}, {"open", 0777}, {"shared", 01777}};
    for (const auto& [name, mode] : modes) {
        data::FileInfo file = row("a/" + std::string(name));
        // Replaces the permission bits and keeps the others, which hold the type of the entry.
        file.permissions = (file.permissions & ~07777) | mode;
        seed.save(file);
    }
    ASSERT_TRUE(backUp(plan));
    for (const auto& [name, mode] : modes)
        ::chmod(tree.path("a/" + std::string(name)).c_str(), static_cast<mode_t>(mode));

    // Another user in the same vaultring, so what differs is the owner of the catalog. Without a
    // destination the restore would go to that owner's original places, and it is refused before a
    // job is made.
    IdentityCatalog other(seed.identity.vaultringID, newUserID());
    std::string jobID;
    EXPECT_FALSE(recovery->startRecovery(other.identity, seed.identity, restoreListOf({folderRow.fileInfoGUID}, ""), jobID));
    EXPECT_TRUE(restoreRecords.empty());

    const std::string theirs = restoreFolder("theirs");
    ASSERT_TRUE(recovery->startRecovery(other.identity, seed.identity, restoreListOf({folderRow.fileInfoGUID}, theirs), jobID));
    waitForRestore(jobID);
    // What is left after setuid, setgid, sticky and write for others are dropped, the same as a
    // mask of 0775: 04755 and 02755 become 0755, 0777 and 01777 become 0775.
    const int dropped[] = {0755, 0755, 0775, 0775};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(dropped[i], modeOf(theirs + "/a/" + modes[i].first)) << modes[i].first;

    // From the user's own catalog the same rows keep their full modes.
    const std::string own = restoreFolder("own");
    restore(restoreListOf({folderRow.fileInfoGUID}, own));
    for (const auto& [name, mode] : modes)
        EXPECT_EQ(mode, modeOf(own + "/a/" + name)) << name;

    // The same user's other machine restores to the original places.
    const VRIdentifier otherMachine(seed.identity.vaultringID, seed.identity.userID, MachineID(createRandomUuidString()));
    ASSERT_TRUE(recovery->startRecovery(otherMachine, seed.identity, restoreListOf({row("a/open").fileInfoGUID}, ""),
                                        jobID));
    waitForRestore(jobID);
}

TEST_F(RestoreTest, EachVersionComesBackAsWhatItHolds) {
    tree.file("kinds/was a file", "bytes of a file\n");
    tree.link("kinds/was a link", "/etc/hostname");
    root = tree.path("kinds");
    folderRow = addTree(plan, root);
    ASSERT_TRUE(backUp(plan));
    // The rows changed kind after their versions were stored.
    placeRow(row("kinds/was a link"), data::FileInfo::File, folderRow, "was a link");
    // The rows now claim the opposite of what is stored, so a restore that trusted the row's type
    // would write a link target as text and look for a target among file bytes.
    placeRow(row("kinds/was a file"), data::FileInfo::SymbolicLink, folderRow, "was a file");
    const std::string destination = restoreFolder("kinds");
    restore(restoreListOf({folderRow.fileInfoGUID}, destination));
    EXPECT_EQ("/etc/hostname", std::filesystem::read_symlink(destination + "/kinds/was a link").string());
    EXPECT_EQ("bytes of a file\n", readWholeFile(destination + "/kinds/was a file"));
    EXPECT_TRUE(hasEvent("Restore operation complete: 2 files restored")) << ::testing::PrintToString(events());

    // A link row whose version holds neither target nor chunks.
    data::FileInfo empty = seed.catalog->addFile(plan, root + "/hollow", data::FileInfo::SymbolicLink);
    // The row names version 1, so the run finds a version to restore and fails on its being
    // hollow, not on its absence.
    empty.latestFileVersionNum = 1;
    seed.save(empty);
    seed.catalog->addVersion(empty, Poco::DateTime(), data::StoredFileVersion::StatusStored, 0);
    restore(restoreListOf({empty.fileInfoGUID}, restoreFolder("hollow")));
    EXPECT_TRUE(hasEvent("Restore operation complete: 0 files restored 1 files failed due to other error"));
}

// Entries that changed kind under one name, reconciled by the file monitor
// as a dispatch of their folder does and backed up again, come back as what
// they are now.
TEST_F(RestoreTest, EntriesThatChangedKindAreBackedUpAndRestoredAsTheyAreNow) {
    const RunningMonitor running;
    root = tree.folder("kinds");
    tree.file("kinds/x/inner.txt", "inner\n");
    tree.file("kinds/f", "was a file\n");
    tree.link("kinds/l", "/etc/hostname");
    BackupCatalogSeeder::PlanSettings settings = BackupCatalogSeeder::PlanSettings::named("kinds");
    settings.includeRules = {root};
    const std::string kindsPlan = seed.addPlan(settings);
    vrfm::BackupPlanList plans;
    const auto monitored = loadMonitoredPlan(plans, seed.identity, kindsPlan);
    ASSERT_TRUE(monitored);
    // Old times: a stored version clears the mark of a file last written before its read.
    const auto age = [&](const std::vector<std::string>& relatives) {
        for (const std::string& relative : relatives)
            setTime(tree.path("kinds/" + relative), std::time(nullptr) - 100);
    };
    age({"x/inner.txt", "f", "l"});
    // Far older than the 100 seconds that age() gives the others. The point-in-time restore
    // further down needs a moment at which inner.txt existed and the others did not.
    const std::time_t innerTime = std::time(nullptr) - 1000; // well before the change
    setTime(tree.path("kinds/x/inner.txt"), innerTime);
    // The monitor has to come first: it brings the folder's entries into the catalog, and the
    // backup stores what the rows then ask for. The same pair runs again after the changes.
    ASSERT_TRUE(monitored->processFolder(root, seed.identity, true));
    ASSERT_TRUE(backUp(kindsPlan));
    // Unlike row(), this does not complain about a missing entry; the callers check. A relative
    // path ending in a slash finds a folder's row, so "x/" and "x" are two rows, and "" finds the
    // row of the top folder.
    const auto rowOf = [&](const std::string& relative) {
        Poco::Data::Session s = seed.session();
        data::FileInfo info;
        data::FileInfoStore(&s).getFileInfo(root + "/" + relative, kindsPlan, info);
        return info;
    };
    ASSERT_EQ(1u, seed.catalog->versions(rowOf("x/inner.txt")).size());

    // Three changes of kind under unchanged names: x from folder to file, f from file to link, l
    // from link to file.
    std::filesystem::remove_all(root + "/x");
    tree.file("kinds/x", "x is a file now\n");
    std::filesystem::remove(root + "/f");
    tree.link("kinds/f", "../target of f");
    std::filesystem::remove(root + "/l");
    tree.file("kinds/l", "l is a file now\n");
    age({"x", "f", "l"});
    ASSERT_TRUE(monitored->processFolder(root, seed.identity, true));
    ASSERT_TRUE(backUp(kindsPlan));

    const struct {
        const char* name;
        data::FileInfo::Types type;
    } now[] = {{"x", data::FileInfo::File}, {"f", data::FileInfo::SymbolicLink}, {"l", data::FileInfo::File}};
    std::vector<std::string> ids;
    for (const auto& entry : now) {
        SCOPED_TRACE(entry.name);
        const data::FileInfo file = rowOf(entry.name);
        ASSERT_TRUE(file.isValid());
        EXPECT_EQ(entry.type, file.type);
        EXPECT_EQ(1, file.status);
        // The mark is cleared because age() set the files' times back before the backup read them.
        EXPECT_FALSE(file.hasChanged);
        const auto versions = seed.catalog->versions(file);
        ASSERT_FALSE(versions.empty());
        EXPECT_EQ(data::StoredFileVersion::StatusStored, versions.back().status);
        ids.push_back(file.fileInfoGUID);
    }
    // The folder x and its file keep their rows beside the new file x, with status 2 where living
    // entries have 1. That status is what keeps them out of the restore of the whole folder below.
    for (const char* gone : {"x/", "x/inner.txt"}) {
        const data::FileInfo row = rowOf(gone);
        ASSERT_TRUE(row.isValid()) << gone;
        EXPECT_EQ(2, row.status) << gone;
    }

    const std::string destination = restoreFolder("kinds");
    EXPECT_EQ(backup::kJobCompleted, restore(restoreListOf(ids, destination)).status);
    EXPECT_EQ((std::vector<std::string>{"f", "l", "x"}), entriesBelow(destination));
    for (const auto& entry : now)
        expectSameEntry(root + "/" + entry.name, destination + "/" + entry.name);
    EXPECT_TRUE(hasEvent("Restore operation complete: 3 files restored")) << ::testing::PrintToString(events());

    // The folder restored whole gives the file x, not the folder x it replaced.
    const data::FileInfo top = rowOf("");
    ASSERT_TRUE(top.isValid());
    const std::string whole = restoreFolder("whole");
    EXPECT_EQ(backup::kJobCompleted, restore(restoreListOf({top.fileInfoGUID}, whole)).status);
    EXPECT_EQ((std::vector<std::string>{"kinds", "kinds/f", "kinds/l", "kinds/x"}), entriesBelow(whole));
    for (const auto& entry : now)
        expectSameEntry(root + "/" + entry.name, whole + "/kinds/" + entry.name);
    EXPECT_TRUE(trace.contains("Skipping deleted entry, fileInfo = " + rowOf("x/").fileInfoGUID));

    // As of a moment, the entry of that name changed last before it.
    PointInTimeRestoreRequest request;
    request.fileInfoGUID = top.fileInfoGUID;
    request.destinationDirectory = restoreFolder("before");
    // 100 seconds after inner.txt was written is about 900 seconds ago, while f, l and the file x
    // are dated some 100 seconds ago. As of then the folder held nothing but x with its file.
    request.latestVersionOnDate = Poco::DateTime(Poco::Timestamp::fromEpochTime(innerTime + 100));
    EXPECT_EQ(backup::kJobCompleted, restoreAsOf(request).status);
    EXPECT_EQ((std::vector<std::string>{"kinds", "kinds/x", "kinds/x/inner.txt"}),
              entriesBelow(request.destinationDirectory));
    EXPECT_EQ("inner\n", readWholeFile(request.destinationDirectory + "/kinds/x/inner.txt"));
    request.destinationDirectory = restoreFolder("after");
    // A default DateTime is the current time, so this restore sees the new kinds.
    request.latestVersionOnDate = Poco::DateTime();
    EXPECT_EQ(backup::kJobCompleted, restoreAsOf(request).status);
    EXPECT_EQ((std::vector<std::string>{"kinds", "kinds/f", "kinds/l", "kinds/x"}),
              entriesBelow(request.destinationDirectory));
    expectSameEntry(root + "/x", request.destinationDirectory + "/kinds/x");
}

TEST_F(RestoreTest, FoldersComeBackWithTheirModesAndTimesAndFilesWithTheirVersionsTime) {
    // 0555 forbids adding entries and 0 forbids even entering, so such folders can get their mode
    // only after their files are in place. The mode 01777 also marks the one folder that is to
    // stay empty.
    const std::pair<const char*, int> folders[] = {{"f0755", 0755}, {"f0750", 0750}, {"f0555", 0555},
                                                   {"f0000", 0}, {"f2775", 02775}, {"empty", 01777}};
    for (const auto& [name, mode] : folders)
        if (mode != 01777)
            tree.file("modes/" + std::string(name) + "/file", "in " + std::string(name) + "\n");
    tree.folder("modes/empty");
    const std::string changing = tree.file("modes/changing", "first\n");
    setTime(changing, 1000000000);
    root = tree.path("modes");
    folderRow = addTree(plan, root);
    std::time_t when = 900000000;
    for (const auto& [name, mode] : folders) {
        data::FileInfo folder = row("modes/" + std::string(name));
        // Modes and times go into the rows and not onto the disk, where the source folders stay
        // open for the backup to read.
        folder.permissions = S_IFDIR | mode;
        // Each folder gets a time of its own, 1000 seconds apart in table order: f0755 has
        // 900001000, f0750 has 900002000. The loop that checks them counts up in the same order.
        folder.lastModifiedDate = Poco::DateTime(Poco::Timestamp::fromEpochTime(when += 1000));
        seed.save(folder);
    }
    ASSERT_TRUE(backUp(plan));
    tree.file("modes/changing", "second\n");
    setTime(changing, 1100000000);
    data::FileInfo file = row("modes/changing");
    file.hasChanged = true;
    file.lastModifiedDate = Poco::DateTime(Poco::Timestamp::fromEpochTime(1100000000));
    seed.save(file);
    ASSERT_TRUE(backUp(plan));

    const std::string destination = restoreFolder("modes");
    restore(restoreListOf({folderRow.fileInfoGUID}, destination));
    when = 900000000;
    for (const auto& [name, mode] : folders) {
        const std::string path = destination + "/modes/" + name;
        // Mode and time are checked before the chmod below opens the folder, without which the
        // file in f0000 could not be read by an ordinary user.
        EXPECT_EQ(mode, modeOf(path)) << name;
        struct stat info {};
        ASSERT_EQ(0, ::lstat(path.c_str(), &info));
        // Files placed in a folder change its time, so this holds only if times are set after the
        // contents.
        EXPECT_EQ(when += 1000, info.st_mtim.tv_sec) << name;
        ::chmod(path.c_str(), 0700);
        if (mode != 01777) {
            EXPECT_EQ("in " + std::string(name) + "\n", readWholeFile(path + "/file"));
        }
    }

    // The first version with its own time, not the row's newer one.
    RestoreRequest first = restoreListOf({}, restoreFolder("first"));
    // Asks for version 1 by number, although the row has moved on to the second.
    first.fileList.push_back({file.fileInfoGUID, 1, ""});
    restore(first);
    EXPECT_EQ("first\n", readWholeFile(first.destinationDirectory + "/changing"));
    struct stat info {};
    ASSERT_EQ(0, ::stat((first.destinationDirectory + "/changing").c_str(), &info));
    // The row says 1100000000 by now, so the time has to come from the version.
    EXPECT_EQ(1000000000, info.st_mtim.tv_sec);
}

TEST_F(RestoreTest, FoldersBeyondPathMaxComeBackWithTheirModesAndTimes) {
    // Rows as reconciliation leaves them: the folders of 200-byte names whose
    // paths fit (the deepest ends 10 bytes short of PATH_MAX), none below.
    const std::size_t rest = PATH_MAX - 10 - tree.path("deep").size();
    // Each level below adds 201 bytes, a slash and a name of 200. The top name takes the
    // remainder, so the sum comes out exactly: a rest of 4000 gives 181 bytes of p and 19 levels,
    // as 181 + 19 * 201 = 4000.
    const std::string top = "deep" + std::string(rest % 201, 'p');
    root = tree.path(top);
    data::FileInfo parent = seed.catalog->addFile(plan, root + "/", data::FileInfo::Folder);
    parent.name = top;
    parent.permissions = S_IFDIR | 0750;
    parent.lastModifiedDate = Poco::DateTime(Poco::Timestamp::fromEpochTime(1200000000));
    seed.save(parent);
    folderRow = parent;
    std::string path = root;
    std::vector<std::string> relatives{top};
    // No folder is made on disk and no backup runs; folder rows alone are enough to have folders
    // restored.
    for (std::size_t level = 0; level < rest / 201; ++level) {
        const std::string name(200, static_cast<char>('a' + level));
        path += "/" + name;
        relatives.push_back(relatives.back() + "/" + name);
        data::FileInfo folder = seed.catalog->addFile(plan, path + "/", data::FileInfo::Folder);
        folder.name = name;
        folder.parentFileInfoGUID = parent.fileInfoGUID;
        folder.permissions = S_IFDIR | (level % 2 ? 0755 : 0711);
        folder.lastModifiedDate = Poco::DateTime(Poco::Timestamp::fromEpochTime(1300000000 + level));
        seed.save(folder);
        parent = folder;
    }
    // Confirms the arithmetic above. If the paths came out shorter, the restored ones might fit
    // within PATH_MAX and the test would prove nothing.
    ASSERT_EQ(static_cast<std::size_t>(PATH_MAX - 10), path.size());

    // The longer root moves the deepest folder from 10 bytes short of PATH_MAX to 10 bytes beyond
    // it, where a single call with the full path fails.
    const std::string destination = tree.root() + std::string(20, 'L'); // 20 bytes longer than the source's folder
    std::filesystem::create_directories(destination);
    restore(restoreListOf({folderRow.fileInfoGUID}, destination));
    const auto restored = describeTree(destination);
    // Together with the lookups below this shows that each expected folder is there and nothing
    // else.
    EXPECT_EQ(relatives.size(), restored.size());
    for (std::size_t level = 0; level < relatives.size(); ++level) {
        const auto found = restored.find(relatives[level]);
        ASSERT_NE(restored.end(), found) << level;
        // Entry 0 is the top folder, so the index runs one ahead of the loop that made the rows:
        // entry 1 is its level 0, with mode 0711 and time 1300000000. Odd entries therefore have
        // 0711 here, where odd levels had 0755.
        const int mode = level == 0 ? 0750 : (level % 2 ? 0711 : 0755);
        EXPECT_EQ(static_cast<mode_t>(S_IFDIR | mode), found->second.mode) << level;
        EXPECT_EQ(level == 0 ? 1200000000 : 1300000000 + static_cast<std::time_t>(level) - 1, found->second.modified)
            << level;
    }
    EXPECT_EQ(0, std::system(("rm -rf '" + destination + "'").c_str())); // beyond PATH_MAX
}

} // namespace
} // namespace zarv::test
