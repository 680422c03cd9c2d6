/*
 * Checks how file types get from a JSON definitions file into the database, and how they are read
 * back with their extensions. A FileTypesConfig object puts the file in place while it lives;
 * without one the store falls back to its built-in types. The load tests compare the stored types,
 * as flattened by describeFileTypes(), and the messages in the trace log. The read tests load two
 * types that share an extension once per test and then query the tables, no longer needing the
 * file.
 */
#include "FileTypeTestSupport.h"
#include "PlanStoreTestSupport.h"
#include "datastore/FileTypeDefinitions.h"

using zarv::data::FileType;
using zarv::data::FileTypeStore;
using zarv::test::TraceCapture;
using zarv::test::FileTypesConfig;
using zarv::test::describeFileTypes;

namespace {

// Extensions come back in the order the table gives them: its unique index
// on (fileTypeID, extension) sorts them.
const std::vector<std::string> kBuiltInTypes = {
    "Movies|-1|2|1|divx;flv;mov;wmv",
    "Music|-1|2|1|aac;aiff;m4a;mp3;ra;wav;wma",
    "Office Documents|0|4||doc;docx;ppt;pptx;xls;xlsx",
};

class FileTypeStoreTest : public zarv::test::PlanStoreTest {
protected:
    TraceCapture trace;
    FileTypeStore store{&session};
};

TEST_F(FileTypeStoreTest, WithoutTheFileTheBuiltInTypesAreStored)
{
    // No FileTypesConfig exists in this test, so the store finds no file and uses its built-in
    // list.
    ASSERT_TRUE(store.loadFileTypeDefinitions()) << store.getLastError();
    EXPECT_EQ(kBuiltInTypes, describeFileTypes(store));
    // The three built-in types have 4, 7 and 6 extensions, which makes 17 rows.
    EXPECT_EQ(17, queryInt("SELECT COUNT(*) FROM FileExtension"));
    EXPECT_TRUE(trace.hasLine("FileTypes config file not found: " + zarv::data::getFileTypesConfigPath()));
    EXPECT_EQ("<absent>", keyValue("IsDirty"));
}

// One definitions file and what loading it must give: types in the format of describeFileTypes(),
// and trace lines that must appear. An empty message list checks nothing about further lines; what
// only labels failures.
struct LoadCase {
    const char* what;
    const char* file;
    std::vector<std::string> types;
    std::vector<std::string> messages;
};

// Each case loads its file into a database of its own.
class FileTypeLoadTest : public FileTypeStoreTest {
protected:
    void check(const LoadCase& c, int index)
    {
        // The file exists until this function returns, so each case reads its own text.
        FileTypesConfig config(c.file);
        // The index makes the database name unique. In a shared database the types of earlier
        // cases would show up in the comparison, and a repeated name such as "Text" would break
        // the unique constraint.
        Poco::Data::Session fresh("SQLite", zarv::test::testDatabasePath() + std::to_string(index));
        ASSERT_TRUE(zarv::test::createPlanTables(fresh));
        trace.attach();
        // The loader works on the new session; the fixture's own store stays unused here.
        FileTypeStore loader(&fresh);
        ASSERT_TRUE(loader.loadFileTypeDefinitions()) << c.what << ": " << loader.getLastError();
        EXPECT_EQ(c.types, describeFileTypes(loader)) << c.what;
        EXPECT_TRUE(trace.hasLine("FileTypes config file exists: " + config.path())) << c.what;
        for (const std::string& message : c.messages)
            EXPECT_TRUE(trace.hasLine(message)) << c.what << ": no message " << message;
    }
};

TEST_F(FileTypeLoadTest, EntriesOfTheRightShapeAreStoredAndTheOthersLoggedAndSkipped)
{
    // A faulty entry is logged and skipped while the entries around it are still stored. Policy
    // names map to numbers: NO_VERSIONING 1, KEEP_VERSIONS 2, EVERY_VERSION 3, SMART_VERSION 4,
    // and any other spelling 0 without a message. For repDelta, 2.0 is refused like 1.5 because it
    // is no JSON integer, and 3000000000 because it exceeds 2147483647. In the last case the
    // repeated "a" and the trailing empty element each cost a type its whole list, while an empty
    // element in the middle is passed over: "d", "", "e" gives d;e.
    const LoadCase cases[] = {
        {"an entry without repDelta before a valid one",
         R"([{"Broken": {"versioningPolicyType": "KEEP_VERSIONS", "policyParams": "1"}},
             {"Images": {"versioningPolicyType": "KEEP_VERSIONS", "policyParams": "2", "repDelta": 1,
                         "extensions": ["jpg", "png"]}}])",
         {"Images|1|2|2|jpg;png"},
         {"File Type table configuration syntax error for Broken: repDeltaValue is not an integer", "Images : jpg;png",
          "setExtensionsForFileTypeName(\"Images\", \"jpg;png\")"}},
        {"an entry with no extensions before one with some",
         R"([{"Empty": {"versioningPolicyType": "SMART_VERSION", "policyParams": "", "repDelta": 0,
                        "extensions": []}},
             {"Bare": {"versioningPolicyType": "SMART_VERSION", "policyParams": "", "repDelta": 0}},
             {"Text": {"versioningPolicyType": "SMART_VERSION", "policyParams": "", "repDelta": 0,
                       "extensions": ["txt", "md"]}}])",
         {"Empty|0|4||", "Bare|0|4||", "Text|0|4||md;txt"},
         {"No extensions found for file type Empty", "No extensions found for file type Bare"}},
        {"policy names are matched exactly",
         R"([{"A": {"versioningPolicyType": "NO_VERSIONING", "policyParams": "", "repDelta": 0}},
             {"B": {"versioningPolicyType": "KEEP_VERSIONS", "policyParams": "", "repDelta": 0}},
             {"C": {"versioningPolicyType": "EVERY_VERSION", "policyParams": "", "repDelta": 0}},
             {"D": {"versioningPolicyType": "keep_versions", "policyParams": "", "repDelta": 0}},
             {"E": {"versioningPolicyType": "OTHER", "policyParams": "", "repDelta": 0}}])",
         {"A|0|1||", "B|0|2||", "C|0|3||", "D|0|0||", "E|0|0||"},
         {}},
        {"repDelta must be a 32-bit integer",
         R"([{"Half": {"versioningPolicyType": "KEEP_VERSIONS", "policyParams": "", "repDelta": 1.5}},
             {"Real": {"versioningPolicyType": "KEEP_VERSIONS", "policyParams": "", "repDelta": 2.0}},
             {"Huge": {"versioningPolicyType": "KEEP_VERSIONS", "policyParams": "", "repDelta": 3000000000}},
             {"Text": {"versioningPolicyType": "KEEP_VERSIONS", "policyParams": "", "repDelta": "1"}},
             {"Minus": {"versioningPolicyType": "KEEP_VERSIONS", "policyParams": "", "repDelta": -1}}])",
         {"Minus|-1|2||"},
         {"File Type table configuration syntax error for Half: repDeltaValue is not an integer",
          "File Type table configuration syntax error for Real: repDeltaValue is not an integer",
          "File Type table configuration syntax error for Huge: repDeltaValue is not an integer",
          "File Type table configuration syntax error for Text: repDeltaValue is not an integer"}},
        {"of two members the one whose name sorts first is the type, comments are allowed",
         "/* types */ [ // one element\n"
         R"({"Zeta": {"versioningPolicyType": "KEEP_VERSIONS", "policyParams": "", "repDelta": 0},
             "Alpha": {"versioningPolicyType": "EVERY_VERSION", "policyParams": "9", "repDelta": 2}}])",
         {"Alpha|2|3|9|"},
         {}},
        {"entries of the wrong shape",
         R"([null, 5, {},
             {"NotAnObject": 5},
             {"PolicyNumber": {"versioningPolicyType": 4, "policyParams": "", "repDelta": 0}},
             {"NoParams": {"versioningPolicyType": "SMART_VERSION", "repDelta": 0}},
             {"ExtensionText": {"versioningPolicyType": "SMART_VERSION", "policyParams": "", "repDelta": 0,
                                "extensions": "doc"}},
             {"ExtensionNumber": {"versioningPolicyType": "SMART_VERSION", "policyParams": "", "repDelta": 0,
                                  "extensions": ["doc", 1]}},
             {"Good": {"versioningPolicyType": "SMART_VERSION", "policyParams": "", "repDelta": 0,
                       "extensions": ["doc"], "other": true}}])",
         {"Good|0|4||doc"},
         {"File Type table configuration missing type name",
          "File Type table configuration syntax error for NotAnObject",
          "File Type table configuration syntax error for PolicyNumber: versioningPolicyTypeValue is not a string",
          "File Type table configuration syntax error for NoParams: policyParamsValue is not a string",
          "File Type table configuration syntax error for ExtensionText",
          "File Type table configuration syntax error for ExtensionNumber"}},
        {"an extension list the table refuses leaves only that type without extensions",
         R"([{"Twice": {"versioningPolicyType": "SMART_VERSION", "policyParams": "", "repDelta": 0,
                        "extensions": ["a", "b", "a"]}},
             {"Trailing": {"versioningPolicyType": "SMART_VERSION", "policyParams": "", "repDelta": 0,
                           "extensions": ["c", ""]}},
             {"Fine": {"versioningPolicyType": "SMART_VERSION", "policyParams": "", "repDelta": 0,
                       "extensions": ["d", "", "e"]}}])",
         {"Twice|0|4||", "Trailing|0|4||", "Fine|0|4||d;e"},
         {}},
    };
    int index = 0;
    // The increment comes first, so the seven cases use the suffixes 1 to 7.
    for (const LoadCase& c : cases)
        check(c, ++index);
}

TEST_F(FileTypeStoreTest, AFileThatIsNotJsonStoresNothingAndSucceeds)
{
    FileTypesConfig config("[{\"Movies\": ");
    // Broken JSON counts as a successful load with a logged message. The built-in types are not
    // used in its place, so the table stays empty.
    ASSERT_TRUE(store.loadFileTypeDefinitions()) << store.getLastError();
    EXPECT_TRUE(describeFileTypes(store).empty());
    EXPECT_EQ(1u, trace.linesStartingWith("Failed to parse configuration file: ").size());
}

TEST_F(FileTypeStoreTest, AFileWithoutAnAcceptableEntryFails)
{
    // These texts parse, but yield no type: an empty array, an element that is no object, and an
    // object where an array is expected. Unlike broken JSON this makes the load fail.
    for (const char* text : {"[]", "[null]", "{\"Movies\": {}}"}) {
        // Declared inside the loop, so each file is removed before the next one is written.
        FileTypesConfig config(text);
        EXPECT_FALSE(store.loadFileTypeDefinitions()) << text;
        // This is Poco's own message for binding an empty collection, so its wording depends on
        // that library.
        EXPECT_EQ("It is illegal to bind to an empty data collection", store.getLastError()) << text;
        EXPECT_EQ(0, queryInt("SELECT COUNT(*) FROM FileType")) << text;
    }
}

TEST_F(FileTypeStoreTest, TwoTypesOfOneNameStoreNothing)
{
    FileTypesConfig config(R"([{"Same": {"versioningPolicyType": "SMART_VERSION", "policyParams": "", "repDelta": 0}},
                               {"Same": {"versioningPolicyType": "KEEP_VERSIONS", "policyParams": "", "repDelta": 1}}])");
    EXPECT_FALSE(store.loadFileTypeDefinitions());
    EXPECT_NE(std::string::npos, store.getLastError().find("UNIQUE")) << store.getLastError();
    // The first "Same" is not kept either: the types are stored together or not at all.
    EXPECT_EQ(0, queryInt("SELECT COUNT(*) FROM FileType"));
}

// Loads Audio and Video for each test and remembers their IDs. Both types have "ogg", which the
// tests on shared extensions depend on.
class FileTypeReadTest : public FileTypeStoreTest {
protected:
    void SetUp() override
    {
        FileTypeStoreTest::SetUp();
        // The file is gone again when SetUp returns; the tests read what was stored in the
        // database.
        FileTypesConfig config(
            R"([{"Audio": {"versioningPolicyType": "KEEP_VERSIONS", "policyParams": "1", "repDelta": -1,
                           "extensions": ["mp3", "ogg"]}},
                {"Video": {"versioningPolicyType": "KEEP_VERSIONS", "policyParams": "1", "repDelta": -1,
                           "extensions": ["mkv", "ogg"]}}])");
        ASSERT_TRUE(store.loadFileTypeDefinitions()) << store.getLastError();
        FileType audio;
        // The table assigns the IDs, so they are looked up by name and not assumed.
        ASSERT_TRUE(store.getFileTypeByName("Audio", audio));
        audioID = audio.ID;
        FileType video;
        ASSERT_TRUE(store.getFileTypeByName("Video", video));
        videoID = video.ID;
    }

    int audioID = 0;
    int videoID = 0;
};

TEST_F(FileTypeReadTest, ATypeIsReadWithItsExtensions)
{
    FileType read;
    ASSERT_TRUE(store.getFileType(videoID, read));
    EXPECT_TRUE(read.isValid());
    // The expected value has no ID, so the comparison uses a copy with its ID set to 0; the real
    // ID is checked on the next line.
    EXPECT_EQ(FileType("Video", "mkv;ogg", 2, "1", -1), [&] { FileType t = read; t.ID = 0; return t; }());
    EXPECT_EQ(videoID, read.ID);
    EXPECT_TRUE(read.hasExtension("ogg"));
    // Only a whole extension in the same case matches: "og" is merely the start of "ogg".
    EXPECT_FALSE(read.hasExtension("og"));
    EXPECT_FALSE(read.hasExtension("OGG"));

    FileType unknown;
    // A marker to show that a lookup without a result returns true and leaves the record's fields
    // alone.
    unknown.name = "kept";
    ASSERT_TRUE(store.getFileType(videoID + 100, unknown));
    EXPECT_FALSE(unknown.isValid());
    EXPECT_EQ("kept", unknown.name);
}

TEST_F(FileTypeReadTest, AnExtensionFindsEveryTypeThatHasItExactly)
{
    std::vector<FileType> types;
    ASSERT_TRUE(store.getFileTypeForExtension("ogg", types));
    ASSERT_EQ(2u, types.size());
    // The order of the two types is left open, so Audio is picked by its ID. It carries its full
    // list, not just the extension asked for.
    EXPECT_EQ("mp3;ogg", types[0].ID == audioID ? types[0].extensions : types[1].extensions);

    // Results are appended, so the list has to be emptied first. The next three lookups then share
    // it, and a single check shows that none of them added anything.
    types.clear();
    ASSERT_TRUE(store.getFileTypeForExtension("OGG", types));
    ASSERT_TRUE(store.getFileTypeForExtension(".ogg", types));
    ASSERT_TRUE(store.getFileTypeForExtension("", types));
    EXPECT_TRUE(types.empty());

    // The scan's lookup: the first type the list gives, 0 for none.
    ASSERT_TRUE(store.getFileTypeForExtension("ogg", types));
    // Starting at -1 shows that the store itself writes the 0 for no match, and that it is not a
    // leftover value.
    Poco::Int32 id = -1;
    ASSERT_TRUE(store.getFileTypeIDForExtension("ogg", id));
    EXPECT_EQ(types.front().ID, id);
    for (const char* none : {"OGG", ".ogg", ""}) {
        id = -1;
        ASSERT_TRUE(store.getFileTypeIDForExtension(none, id));
        EXPECT_EQ(0, id) << none;
    }
}

TEST_F(FileTypeReadTest, ListsAppendCompleteTypesAfterTheCallersElements)
{
    // One element stands in the list beforehand; the two loaded types must follow it without
    // changing it.
    std::vector<FileType> types(1);
    types[0].name = "caller's";
    ASSERT_TRUE(store.getFileTypes(types));
    ASSERT_EQ(3u, types.size());
    EXPECT_EQ("caller's", types[0].name);
    EXPECT_EQ(0, types[0].ID);
    EXPECT_EQ(audioID, types[1].ID);
    EXPECT_EQ("mp3;ogg", types[1].extensions);
    EXPECT_EQ(videoID, types[2].ID);
}

TEST_F(FileTypeReadTest, APlansExtensionsComeFromItsFileTypeRules)
{
    // Ties both types to the plan through selection rules. The policy fields keep their defaults,
    // since only the pair matters here.
    for (int id : {audioID, videoID}) {
        zarv::data::FileTypeSelectionRule rule;
        rule.backupPlanGUID = "plan";
        rule.fileTypeID = id;
        ASSERT_TRUE(zarv::data::FileTypeSelectionRuleStore(&session).saveFileTypeSelectionRule(rule));
    }
    std::vector<std::string> extensions{"existing"};
    ASSERT_TRUE(store.getExtensionsForPlan("plan", extensions));
    // The order is not part of the check, so the list is sorted before comparing.
    std::sort(extensions.begin(), extensions.end());
    // "ogg" appears twice, once for each type: duplicates are not removed, and the caller's
    // "existing" is kept.
    EXPECT_EQ((std::vector<std::string>{"existing", "mkv", "mp3", "ogg", "ogg"}), extensions);
}

TEST_F(FileTypeReadTest, ExtensionsAreStoredAllOrNone)
{
    // "flac" would be new, but "mp3" already belongs to Audio, so the whole call fails and "flac"
    // is not kept.
    EXPECT_FALSE(store.setExtensionsForFileTypeName("Audio", "flac;mp3"));
    EXPECT_NE(std::string::npos, store.getLastError().find("UNIQUE")) << store.getLastError();
    std::string extensions;
    ASSERT_TRUE(store.getExtensionsForFileType(audioID, extensions));
    EXPECT_EQ("mp3;ogg", extensions);

    // The call adds to the type's extensions and does not replace them: "mp3" and "ogg" remain
    // beside "flac" and "wma". The empty part between the two semicolons is skipped.
    EXPECT_TRUE(store.setExtensionsForFileTypeName("Audio", "flac;;wma"));
    // The string still holds "mp3;ogg" from the earlier read; this call overwrites it, where the
    // list calls append.
    ASSERT_TRUE(store.getExtensionsForFileType(audioID, extensions));
    EXPECT_EQ("flac;mp3;ogg;wma", extensions);

    // Counted beforehand to show that an unknown type name adds no extension rows. That failure
    // carries the store's own message, not one from the database.
    const int rows = queryInt("SELECT COUNT(*) FROM FileExtension");
    EXPECT_FALSE(store.setExtensionsForFileTypeName("Nothing", "x"));
    EXPECT_EQ("no file type named 'Nothing'", store.getLastError());
    EXPECT_EQ(rows, queryInt("SELECT COUNT(*) FROM FileExtension"));
}

} // namespace
