// A plain catalog or backup registry is encrypted in place on first use. A
// process killed while the encrypted copy replaces the plain file must leave
// something the next process opens with every row.

#include "CatalogTestProcess.h"
#include "ChildTestRun.h"
#include "PlainCatalogFiles.h"
#include "datastore/BackupDBConnectionMgr.h"
#include "datastore/BackupRegistryDBConnectionMgr.h"
#include "datastore/DatabaseFiles.h"
#include "datastore/KeyValueStore.h"
#include "datastore/VaultRingStore.h"
#include "utils/Folders.h"

#include <Poco/Data/Session.h>
#include <Poco/File.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sys/wait.h>
#include <utility>
#include <vector>


using namespace Poco::Data::Keywords;
using zarv::UserID;
using zarv::VaultRingID;
using zarv::VRIdentifier;
using zarv::data::ReplaceStep;

namespace {

// Shared by the child that writes the rows and the one that counts them; the keys run from "key 0"
// to "key 199".
constexpr int kRows = 200;
// The environment carries the case into the child processes. The children compare with "registry"
// and "before" alone, so any other value means the catalog or the step after the replace.
const char* const kTargetVariable = "ZARV_TEST_ENCRYPTED_TARGET"; // "catalog" or "registry"
const char* const kStepVariable = "ZARV_TEST_KILLED_AT";          // "before" or "after"

// An unset variable reads as empty, because a std::string must not be built from the null that
// getenv returns.
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Runs one disabled test of this executable in a child process that works in
// the current (redirected) folders; answers its wait status.
int runChildTest(const std::string& test, std::vector<std::pair<std::string, std::string>> variables) {
    // The list is taken by value, so this extra entry stays out of the caller's list, which is
    // used for both children.
    variables.emplace_back(zarv::test::kInheritFoldersVariable, "1");
    return zarv::test::runChildTest(test, variables);
}

// Hands the catalog's pool and user ids from the first child to the second, which could not find
// the catalog without them. XDG_DATA_HOME has to be set.
std::string identityFile() { return std::string(std::getenv("XDG_DATA_HOME")) + "/interrupted-identity"; }

// The file name is appended directly, so the data path has to end with a separator.
std::string registryPath() { return zarv::getDataPath() + "backup_registry.db"; }

std::string rowValue(int row) { return "row " + std::to_string(row); }

// The marker row written first does not match 'key %', so it stays out of the later count. Both
// plain sessions are local and gone before the conversion opens the file.
void fillCatalog(const std::string& path) {
    zarv::test::writePlainCatalog(path, "plain");
    Poco::Data::Session plain = zarv::test::openPlainDatabase(path);
    plain.begin();
    for (int row = 0; row < kRows; ++row) {
        // Named variables are needed because use() binds by reference.
        std::string key = "key " + std::to_string(row), value = rowValue(row);
        plain << "INSERT INTO KeyValue(Key, Value) VALUES(?, ?)", use(key), use(value), now;
    }
    plain.commit();
}

void fillRegistry(const std::string& path) {
    Poco::Data::Session plain = zarv::test::openPlainDatabase(path);
    ASSERT_TRUE(zarv::data::createBackupRegistryTables(plain));
    zarv::data::backup::VaultRingStore store(&plain);
    for (int row = 0; row < kRows; ++row)
        ASSERT_TRUE(store.addIdentifier(zarv::test::newVaultRingID(), zarv::newUserID()));
}

// Prepares the plain file, then converts it and is killed at the step.
TEST(InterruptedEncryptionChild, DISABLED_IsKilledWhileReplacingTheFile) {
    const bool registry = environmentValue(kTargetVariable) == "registry";
    const ReplaceStep killedAt =
        environmentValue(kStepVariable) == "before" ? ReplaceStep::BeforeReplace : ReplaceStep::AfterReplace;
    // Kept as a function so that the preparation is complete, and the observer installed, before
    // the conversion starts.
    std::function<void()> convert;
    if (registry) {
        fillRegistry(registryPath());
        convert = [] { zarv::data::getBackupRegistrySession(); };
    } else {
        const VaultRingID pool = zarv::test::newVaultRingID();
        const UserID user = zarv::newUserID();
        {
            // The inner block lets go of the registry session before the catalog is prepared.
            Poco::Data::Session registrySession = zarv::data::getBackupRegistrySession();
            ASSERT_TRUE(zarv::data::backup::VaultRingStore(&registrySession).addIdentifier(pool, user));
        }
        const VRIdentifier identity(pool, user, zarv::getMachineID());
        // The temporary stream is closed at the end of this statement. That matters because
        // SIGKILL would discard text still waiting in its buffer.
        std::ofstream(identityFile()) << pool.toString() << "\n" << user.toString() << "\n";
        fillCatalog(zarv::data::backupDatabasePath(identity));
        // Captured by value, since identity is gone by the time convert is called.
        convert = [identity] { zarv::data::getBackupSession(identity); };
    }
    // Installed after the preparation, so that a replace made while opening the registry above
    // cannot end the child too early. SIGKILL cannot be caught: no destructor or exit handler gets
    // to tidy up the files.
    zarv::data::setReplaceStepObserver([killedAt](ReplaceStep step) {
        if (step == killedAt)
            std::raise(SIGKILL);
    });
    convert();
    // Reached only if the observer never saw the chosen step. The child then ends without the
    // signal, which the parent's first assertion rejects.
    ADD_FAILURE() << "the conversion ended without reaching the step";
}

// Opens what the killed process left, the way the agent opens it.
TEST(InterruptedEncryptionChild, DISABLED_OpensEveryRowEncrypted) {
    std::string path;
    int rows = 0;
    if (environmentValue(kTargetVariable) == "registry") {
        path = registryPath();
        Poco::Data::Session session = zarv::data::getBackupRegistrySession();
        session << "SELECT COUNT(*) FROM Vaultrings", into(rows), now;
    } else {
        std::ifstream saved(identityFile());
        std::string poolText, userText;
        // The order of the lines is that of the writer: pool, then user. The machine id is not
        // saved but asked for again, so it must be the same in both children.
        std::getline(saved, poolText);
        std::getline(saved, userText);
        const VRIdentifier identity(VaultRingID(poolText), UserID(userText), zarv::getMachineID());
        path = zarv::data::backupDatabasePath(identity);
        Poco::Data::Session session = zarv::data::getBackupSession(identity);
        session << "SELECT COUNT(*) FROM KeyValue WHERE Key LIKE 'key %'", into(rows), now;
        std::string last;
        // Checks content on top of the count: "key 199", the last row inserted, must still give
        // "row 199".
        EXPECT_TRUE(zarv::data::KeyValueStore(&session).getValue("key " + std::to_string(kRows - 1), last, ""));
        EXPECT_EQ(rowValue(kRows - 1), last);
    }
    EXPECT_EQ(kRows, rows);
    // A correct count alone would also come from a file that was still plain, so the header is
    // examined as well, and no side file ending in .rekey may be left.
    EXPECT_FALSE(zarv::data::hasPlainSqliteHeader(path));
    EXPECT_FALSE(Poco::File(path + ".rekey").exists());
}

struct InterruptionCase {
    const char* target;
    const char* step;
};

// GoogleTest prints the parameter of a failed case with this, for example "catalog killed before
// the replace".
std::ostream& operator<<(std::ostream& out, const InterruptionCase& c) {
    return out << c.target << " killed " << c.step << " the replace";
}

class InterruptedEncryptionTest : public ::testing::TestWithParam<InterruptionCase> {};

TEST_P(InterruptedEncryptionTest, TheNextOpenFindsEveryRowEncrypted) {
    // Must outlive both children, as the second one opens the files that the first one left in
    // these folders.
    zarv::test::XdgEnvironment folders; // a process of its own, in folders of its own
    const std::vector<std::pair<std::string, std::string>> variables{{kTargetVariable, GetParam().target},
                                                                     {kStepVariable, GetParam().step}};
    // The DISABLED_ prefix keeps the child tests out of an ordinary run, where the SIGKILL would
    // end the whole test program.
    const int killed = runChildTest("InterruptedEncryptionChild.DISABLED_IsKilledWhileReplacingTheFile", variables);
    // Without the kill the reopening would prove nothing, so the test stops here. WTERMSIG has a
    // meaning only once WIFSIGNALED is true.
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << "wait status " << killed;

    // The exit status is 0 only if the child's own checks all passed.
    const int reopened = runChildTest("InterruptedEncryptionChild.DISABLED_OpensEveryRowEncrypted", variables);
    EXPECT_TRUE(WIFEXITED(reopened) && WEXITSTATUS(reopened) == 0) << "wait status " << reopened;
}

INSTANTIATE_TEST_SUITE_P(KilledProcesses, InterruptedEncryptionTest,
                         ::testing::Values(InterruptionCase{"catalog", "before"}, InterruptionCase{"catalog", "after"},
                                           InterruptionCase{"registry", "before"},
                                           InterruptionCase{"registry", "after"}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // printed form with its spaces will not do; this gives
                             // "catalog_before_replace".
                             return std::string(info.param.target) + "_" + info.param.step + "_replace";
                         });

} // namespace
