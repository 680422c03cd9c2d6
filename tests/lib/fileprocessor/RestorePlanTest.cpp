/*
 * Fills a RestoreTargetList with targets chosen to strain its compact storage, moves the list, and
 * compares what forEach() and front() give back with the plain vector they came from. The
 * comparison runs field by field and in order, so a lost, swapped or reshaped text shows up at the
 * index of its target.
 */
#include "fileprocessor/RestorePlan.h"
#include "utils/Identifiers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarv::test {
namespace {

void expectSame(const RestoreTarget& expected, const RestoreTarget& read, std::size_t index) {
    // Names the index in a failure message; with over 5000 targets a bare mismatch would not tell
    // which one it was.
    SCOPED_TRACE("target " + std::to_string(index));
    EXPECT_EQ(expected.fileInfoGUID(), read.fileInfoGUID());
    EXPECT_EQ(expected.name(), read.name());
    EXPECT_EQ(expected.newFileName(), read.newFileName());
    EXPECT_EQ(expected.destinationDirectory, read.destinationDirectory); // the same shared text
    EXPECT_EQ(expected.root, read.root);
    EXPECT_EQ(expected.versionNum, read.versionNum);
    EXPECT_EQ(expected.type, read.type);
    EXPECT_EQ(expected.overwriteFiles, read.overwriteFiles);
}

// Targets read back as they were added, in their order, across blocks: GUIDs
// of the usual form (kept as bytes) and every other text as it is, long and
// empty texts, any number, and folders met again after others.
TEST(RestoreTargetListTest, ReadsBackEveryTargetAsItWasAdded) {
    const SharedText root = sharedText("/restored");
    const SharedText otherRoot = sharedText("/elsewhere");
    const SharedText first = sharedText("/restored/a/");
    const SharedText second = sharedText("/restored/b/");
    const std::string longName(40000, 'n');
    // The near-GUIDs each miss the usual form in one way: 35 characters, an underscore for a dash,
    // a g among the hex digits, and 36 characters ending in NUL. The upper-case one must come back
    // in upper case. The numbers include both ends of int, and type 300 does not fit in one byte.
    std::vector<RestoreTarget> added{
        {"guid-1", 0, false, data::FileInfo::File, first, root, "", "one.txt"},
        {"guid-2", 3, true, data::FileInfo::SymbolicLink, first, root, "renamed", "two"},
        {"guid-3", 0, false, data::FileInfo::Folder, second, otherRoot, "", ""},
        {"", -1, false, data::FileInfo::NoType, first, root, "", ""},
        {"guid-long", 0, false, data::FileInfo::File, second, root, longName, longName},
        {"0f8fad5b-d9cb-469f-a165-70867728950e", 2147483647, true, data::FileInfo::File, first, root, "", "u"},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", -2147483647 - 1, false, data::FileInfo::File, first, root, "", "U"},
        {"0f8fad5b-d9cb-469f-a165-70867728950", 0, false, data::FileInfo::File, first, root, "", "short"},
        {"0f8fad5b-d9cb-469f-a165_70867728950e", 0, false, data::FileInfo::File, first, root, "", "underscore"},
        {"0f8fad5b-d9cb-469f-a165-7086772895g0", 0, false, data::FileInfo::File, first, root, "", "not hex"},
        {std::string("0f8fad5b-d9cb-469f-a165-70867728950\0", 36), 0, false, data::FileInfo::File, first, root, "", "nul"},
        {"guid-typed", 7, false, static_cast<data::FileInfo::Types>(300), first, root, "", "odd type"},
    };
    // The folder changes every 50 targets, so from the third run on a folder returns that was
    // already met: 0 to 49 use first, 50 to 99 second, 100 to 149 first again.
    for (int i = 0; i < 5000; ++i) // several text blocks
        added.emplace_back(createRandomUuidString(), i, i % 2 == 0,
                           data::FileInfo::File, i % 100 < 50 ? first : second, root, "", "file-" + std::to_string(i));
    added.push_back({"guid-last", 0, false, data::FileInfo::File, first, root, "", "last"});

    RestoreTargetList list;
    EXPECT_TRUE(list.empty());
    for (const RestoreTarget& target : added)
        list.push_back(target);
    // Everything is read from the moved-to list, so what its targets refer to must survive the
    // move.
    const RestoreTargetList moved = std::move(list);
    ASSERT_EQ(added.size(), moved.size());
    std::size_t read = 0;
    moved.forEach([&](const RestoreTarget& target) {
        // Guards the index below. It leaves just this call of the lambda, so forEach() goes on,
        // but the test has failed by then.
        ASSERT_LT(read, added.size());
        expectSame(added[read], target, read);
        ++read;
    });
    EXPECT_EQ(added.size(), read);
    expectSame(added.front(), moved.front(), 0);
}

} // namespace
} // namespace zarv::test
