/*
 * Pins which restore requests pass the path check. A destination must be empty or an absolute path
 * without a ".." step, and a new file name must be empty or a single name without a slash. The
 * first tests go through hasSafeRestorePaths() for both kinds of request, and the last one calls
 * the two helpers directly, which are stricter in that they refuse an empty string.
 */
#include "ui_api/json/RestoreRequest.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace zarv {
namespace {

// The tested name sits in the second item, after one without a new name, so a check that looked
// only at the first item would be noticed.
RestoreRequest requestWith(const std::string& destination, const std::string& newName) {
    RestoreRequest request;
    request.destinationDirectory = destination;
    request.fileList.push_back({"id-1", 0, ""});
    request.fileList.push_back({"id-2", 0, newName});
    return request;
}

TEST(RestoreRequestTest, DestinationsAndNewNamesThatCannotLeaveTheirPlaceAreAccepted) {
    // Two dots count only as a whole step or name: "a..b" and "..x" merely contain them. A single
    // dot is accepted as a step within a destination, but refused as a new name in the next test.
    for (const auto& [destination, newName] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"/", ""}, {"/home/u/restored", "copy.txt"}, {"/home/u/a..b/", "..x"}, {"/tmp/./d", ".hidden"}}) {
        EXPECT_TRUE(hasSafeRestorePaths(requestWith(destination, newName))) << destination << " " << newName;
    }
}

TEST(RestoreRequestTest, RelativeOrClimbingDestinationsAndNamesWithStepsAreRefused) {
    // The s suffix keeps the zero byte and what follows: "/home/u/x\0y"s has 11 characters, while
    // the plain literal would end after "/home/u/x" and be accepted. Rows with an empty
    // destination test the name alone, since an empty destination passes.
    for (const auto& [destination, newName] : std::vector<std::pair<std::string, std::string>>{
             {"restored", ""},
             {"./restored", ""},
             {"/home/u/../../etc", ""},
             {"/home/u/..", ""},
             {"/home/u/x\0y"s, ""},
             {"%HOME%/r", ""},
             {"", "../x"},
             {"", "a/b"},
             {"", ".."},
             {"", "."},
             {"", "/etc/x"},
             {"", "x\0y"s}}) {
        EXPECT_FALSE(hasSafeRestorePaths(requestWith(destination, newName))) << destination << " " << newName;
    }
}

TEST(RestoreRequestTest, PointInTimeDestinationFollowsTheSameRule) {
    PointInTimeRestoreRequest request;
    request.fileInfoGUID = "folder";
    // The destination is still empty at this point, which is accepted just as in the other kind of
    // request.
    EXPECT_TRUE(hasSafeRestorePaths(request));
    request.destinationDirectory = "/srv/restore";
    EXPECT_TRUE(hasSafeRestorePaths(request));
    request.destinationDirectory = "srv/restore";
    EXPECT_FALSE(hasSafeRestorePaths(request));
    request.destinationDirectory = "/srv/../etc";
    EXPECT_FALSE(hasSafeRestorePaths(request));
}

TEST(RestoreRequestTest, CatalogNamesAndPathsAreCheckedByTheSameHelpers) {
    // Spaces, bytes outside ASCII and a backslash are all allowed in a name.
    EXPECT_TRUE(isPlainFileName("name with spaces \xc3\xa9 and \\"));
    EXPECT_FALSE(isPlainFileName(""));
    EXPECT_TRUE(isCleanAbsolutePath("/home/u/data/file"));
    EXPECT_FALSE(isCleanAbsolutePath(""));
    EXPECT_FALSE(isCleanAbsolutePath("home/u"));
}

} // namespace
} // namespace zarv
