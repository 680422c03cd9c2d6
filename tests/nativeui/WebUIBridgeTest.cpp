/*
 * Calls the bridge's slots straight from C++, without a page, and checks what they leave in return
 * values, the registry, folders and debug messages. The fixture gives each test its own
 * environment and message capture, and tests often write a registry value or prepare a folder
 * before they call the bridge. One test compares the class's meta-object with a fixed table, since
 * the page reaches the bridge through that. The last tests run the event loop, because shutdown
 * and garbage collection show their effect only there.
 */
#include "nativeui/WebUIBridge.h"

#include "DebugMessageCapture.h"
#include "QtTestEnvironment.h"
#include "RegistryTestSupport.h"
#include "utils/CryptoUtils.h"
#include "utils/RegistrySettings.h"

#include <QApplication>
#include <QDir>
#include <QMetaMethod>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

using zarv::nativeui::WebUIBridge;
using zarv::platform::Hive;
using zarv::platform::RegistryKey;
using zarv::platform::RegistryStatus;
using zarv::platform::RegistryValue;

class WebUIBridgeTest : public ::testing::Test {
protected:
    zarv::test::QtTestEnvironment env;
    zarv::test::DebugMessageCapture debug;

    // ASSERT leaves only this helper, so after a failed write the calling test goes on with the
    // old value.
    void setUserDword(const std::string& name, std::uint32_t value) {
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(Hive::User, zarv::kProductRegistryKey, key), RegistryStatus::Ok);
        ASSERT_EQ(key.setValue(name, RegistryValue::dword(value)), RegistryStatus::Ok);
    }
    std::uint32_t userDword(const std::string& name) {
        const RegistryValue value = zarv::test::readRegistryValue(Hive::User, zarv::kProductRegistryKey, name);
        EXPECT_EQ(value.type, zarv::platform::RegistryType::Dword);
        // The four bytes are put together with the lowest first: 65536 is stored as 0, 0, 1, 0,
        // and the 1 shifted by 16 gives it back. Data of any other length gives 0.
        return value.data.size() == 4 ? value.data[0] | value.data[1] << 8 | value.data[2] << 16 | value.data[3] << 24 : 0;
    }
};

struct Method {
    QMetaMethod::MethodType kind;
    const char* signature;
    const char* returnType;
    QMetaMethod::Access access;
};

TEST_F(WebUIBridgeTest, MetaObjectIsThePagesContract) {
    using M = QMetaMethod;
    // The order is part of the check, since row i is compared with the class's i-th method. The
    // meta-object lists signals before slots, each group in the order of declaration, so a new
    // slot needs its row at the matching place.
    const Method expected[] = {
        {M::Signal, "refreshServerAddress()", "void", M::Public},
        {M::Signal, "preferencesRead(QString,QVariantMap,QString)", "void", M::Public},
        {M::Signal, "preferencesLoaded(QString,QString,QString)", "void", M::Public},
        {M::Signal, "gotoRestoreState(QString,QString,QString)", "void", M::Public},
        {M::Signal, "showConceptVideo()", "void", M::Public},
        {M::Slot, "selectFilesFoldersForBackup(QString)", "QStringList", M::Public},
        {M::Slot, "selectSingleFolderForBackup(QString)", "QString", M::Public},
        {M::Slot, "selectDatabaseLocation(QString)", "QString", M::Public},
        {M::Slot, "setLoginPreference(QString,int,QString,QString)", "void", M::Public},
        {M::Slot, "fetchLoginPreferenceForVaultring(QString,QString)", "void", M::Public},
        {M::Slot, "fetchAllLoginPreferences(QString)", "void", M::Public},
        {M::Slot, "getUserDocumentsDirectory()", "QString", M::Public},
        {M::Slot, "getUserHomeDirectory()", "QString", M::Public},
        {M::Slot, "expandTildesInPath(QString)", "QString", M::Public},
        {M::Slot, "publishBackupPlanToOS(QString,QString,QString)", "void", M::Public},
        {M::Slot, "publishListFinishedForVaultring(QString)", "void", M::Public},
        {M::Slot, "unpublishVaultring(QString)", "void", M::Public},
        {M::Slot, "selectSingleFolderForRestore(QString)", "QString", M::Public},
        {M::Slot, "log(QString)", "void", M::Public},
        {M::Slot, "shutdownApplication()", "void", M::Public},
        {M::Slot, "storeServerProxyID(int)", "void", M::Public},
        {M::Slot, "getServerProxyID()", "int", M::Public},
        {M::Slot, "getSuppressMachineSetupList(QString)", "QString", M::Public},
        {M::Slot, "setSuppressMachineSetupList(QString,QString)", "void", M::Public},
        {M::Slot, "collectGarbageNow()", "void", M::Public},
        {M::Slot, "getUserDisplayPreferenceBOOL(QString)", "bool", M::Public},
        {M::Slot, "setUserDisplayPreferenceBOOL(QString,bool)", "void", M::Public},
        {M::Slot, "getUserDefaultStorageLocationDirectory()", "QString", M::Public},
        {M::Slot, "verifyPathWritable(QString)", "bool", M::Public},
        {M::Slot, "fireOffGC()", "void", M::Protected},
    };
    const QMetaObject& meta = WebUIBridge::staticMetaObject;
    // methodOffset() skips the methods inherited from QObject, leaving the bridge's own. The check
    // stops the test on a different count, so that one added or missing method is not reported as
    // a mismatch in every later row.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), static_cast<int>(std::size(expected)));
    for (int i = 0; i < static_cast<int>(std::size(expected)); ++i) {
        const QMetaMethod method = meta.method(meta.methodOffset() + i);
        SCOPED_TRACE(expected[i].signature);
        EXPECT_EQ(method.methodSignature().toStdString(), expected[i].signature);
        EXPECT_EQ(method.methodType(), expected[i].kind);
        EXPECT_STREQ(method.typeName(), expected[i].returnType);
        EXPECT_EQ(method.access(), expected[i].access);
    }
}

TEST_F(WebUIBridgeTest, SuppressListsPerUserName) {
    WebUIBridge bridge;
    EXPECT_EQ(bridge.getSuppressMachineSetupList("Bob"), "");
    bridge.setSuppressMachineSetupList("Bob", "upper");
    // "Bob" and "bob" hash to different digests, so each has its own registry value and the second
    // write leaves the first alone.
    bridge.setSuppressMachineSetupList("bob", "lower");
    EXPECT_EQ(bridge.getSuppressMachineSetupList("Bob"), "upper");
    EXPECT_EQ(bridge.getSuppressMachineSetupList("bob"), "lower");
    std::string digest;
    zarv::sha1Hex("Bob", digest);
    EXPECT_EQ(zarv::test::readRegistryValue(Hive::User, zarv::kProductRegistryKey, "machineSetupSuppressList_" + digest)
                  .text(),
              "upper");
}

TEST_F(WebUIBridgeTest, DisplayPreferencesReadTheLowWord) {
    WebUIBridge bridge;
    EXPECT_FALSE(bridge.getUserDisplayPreferenceBOOL("showTips"));
    // Only the low 16 bits decide. 2 is non-zero there and reads as true, while 65536 is 0x10000,
    // whose low word is 0, and reads as false.
    setUserDword("showTips", 2);
    EXPECT_TRUE(bridge.getUserDisplayPreferenceBOOL("showTips"));
    setUserDword("showTips", 65536);
    EXPECT_FALSE(bridge.getUserDisplayPreferenceBOOL("showTips"));
    bridge.setUserDisplayPreferenceBOOL("showTips", true);
    // The whole value is replaced, not just its low word: the 65536 from before would otherwise
    // still be part of the number.
    EXPECT_EQ(userDword("showTips"), 1u);
    bridge.setUserDisplayPreferenceBOOL("showTips", false);
    EXPECT_EQ(userDword("showTips"), 0u);
}

TEST_F(WebUIBridgeTest, VerifyPathWritable) {
    WebUIBridge bridge;
    QTemporaryDir writable;
    EXPECT_TRUE(bridge.verifyPathWritable(writable.path()));
    // The slot tries the folder by creating a temporary file. Hidden entries are listed too, so a
    // leftover whose name starts with a dot would also be found.
    EXPECT_TRUE(QDir(writable.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());

    const QString missing = writable.path() + "/missing";
    EXPECT_FALSE(bridge.verifyPathWritable(missing));
    EXPECT_TRUE(debug.has("Path: " + missing + " does not exist, returning false"));

    // Refused to root as well.
    EXPECT_FALSE(bridge.verifyPathWritable("/proc"));
    // The message tells the two refusals apart: /proc exists, and it is the creation of the file
    // that fails.
    EXPECT_TRUE(debug.has("cannot create temporary file in path /proc"));
}

TEST_F(WebUIBridgeTest, DefaultStorageFolderIsMadeUnderTheAllUsersFolder) {
    WebUIBridge bridge;
    const QString expected = QString::fromStdString(env.dataDir()) + "/Harlix/Tessary/Default Storage Area";
    EXPECT_EQ(bridge.getUserDefaultStorageLocationDirectory(), expected);
    EXPECT_TRUE(QDir(expected).exists());
    EXPECT_TRUE(debug.has("getUserDefaultStorageLocationDirectory() = " + expected));
    // The second call finds the folder already there and must give the same answer as the one that
    // made it.
    EXPECT_EQ(bridge.getUserDefaultStorageLocationDirectory(), expected);
}

TEST_F(WebUIBridgeTest, DefaultStorageFolderAndItsParentsAreEveryUsersWhateverTheMask) {
    // Under this mask a folder requested with 0755 would come out as 0700. The expected 0755
    // therefore needs the permissions to be set apart from the creation. The mask belongs to the
    // whole process and is put back before the first check, so a failing ASSERT cannot leave it
    // changed.
    const mode_t saved = ::umask(077); // the program's own mask
    WebUIBridge bridge;
    const QString folder = bridge.getUserDefaultStorageLocationDirectory();
    ::umask(saved);
    const std::string common = env.dataDir();
    EXPECT_EQ(folder.toStdString(), common + "/Harlix/Tessary/Default Storage Area");
    for (const std::string& path : {common + "/Harlix", common + "/Harlix/Tessary", folder.toStdString()}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        // The mask drops the file type from st_mode and keeps the permission bits together with
        // set-user-id, set-group-id and sticky, so those must be clear as well.
        EXPECT_EQ(info.st_mode & 07777, 0755u) << path;
    }
}

TEST_F(WebUIBridgeTest, AnExistingPrivateDefaultStorageFolderIsLeftAsItIs) {
    const std::string folder = env.dataDir() + "/Harlix/Tessary/Default Storage Area";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    // The counterpart of the test before: permissions are widened only on folders the slot creates
    // itself. One that somebody has already made private stays at 0700.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    WebUIBridge bridge;
    EXPECT_EQ(bridge.getUserDefaultStorageLocationDirectory().toStdString(), folder);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(WebUIBridgeTest, DefaultStorageFolderBelowARegularFileIsEmpty) {
    // A folder cannot be created beneath a regular file, whatever the user's rights, so this
    // failure also happens for root.
    const std::string file = env.root() + "/plain-file";
    std::ofstream(file) << "x";
    setenv("XDG_DATA_DIRS", (file + "/below").c_str(), 1);
    WebUIBridge bridge;
    EXPECT_EQ(bridge.getUserDefaultStorageLocationDirectory(), "");
    EXPECT_TRUE(debug.hasStartingWith("getUserDefaultStorageLocationDirectory, mkpath for path = " +
                                      QString::fromStdString(file)));
}

TEST_F(WebUIBridgeTest, LoggingFollowsWebInspectorEnabledAtConstruction) {
    // The case -1 stores nothing and has to come first, while the registry has no such value. The
    // others show that only exactly 1 turns logging on: 2 does not.
    for (const auto& [stored, enabled] : {std::pair{-1, false}, {0, false}, {2, false}, {1, true}}) {
        SCOPED_TRACE(stored);
        if (stored >= 0)
            setUserDword("webInspectorEnabled", static_cast<std::uint32_t>(stored));
        debug.clear();
        WebUIBridge bridge;
        // The opposite setting is written once the bridge exists. A bridge that read the value
        // again at each call would log in the wrong cases and fail.
        setUserDword("webInspectorEnabled", enabled ? 0 : 1); // read once, at construction
        bridge.log("hello");
        EXPECT_EQ(bridge.getServerProxyID(), 0);
        bridge.storeServerProxyID(7);
        EXPECT_EQ(bridge.getServerProxyID(), 7);
        const QStringList expected =
            enabled ? QStringList{"web: hello", "webuibridge getServerProxyID called, returning mServerProxyID = 0",
                                  "webuibridge storeServerProxyID called, proxyId = 7",
                                  "webuibridge getServerProxyID called, returning mServerProxyID = 7"}
                    : QStringList{};
        // The complete list is compared, so with logging off any message at all fails the case.
        // The proxy id works either way.
        EXPECT_EQ(debug.messages(), expected);
    }
}

TEST_F(WebUIBridgeTest, ShutdownEndsTheEventLoopWithZero) {
    WebUIBridge bridge;
    // The timer fires once exec() runs, so the quit reaches a running loop; asked for earlier it
    // would be lost.
    QTimer::singleShot(0, &bridge, &WebUIBridge::shutdownApplication);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(debug.has("webuibridge shutdownApplication called"));
}

// Sees the queued slot calls (QEvent::MetaCall) that reach an object.
class QueuedCallSpy : public QObject {
public:
    // The flag is kept by reference, so the spy sees the test change it later. It has to outlive
    // the spy.
    explicit QueuedCallSpy(QObject* watched, const bool& pageCallReturned) : returned_(pageCallReturned) {
        watched->installEventFilter(this);
    }
    int calls = 0;
    int callsBeforeReturn = 0;

protected:
    // Qt delivers a queued slot call as a MetaCall event, while a direct call sends none.
    // Returning false passes the event on, so the slot still runs.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall) {
            ++calls;
            if (!returned_)
                ++callsBeforeReturn;
        }
        return false;
    }

private:
    const bool& returned_;
};

TEST_F(WebUIBridgeTest, GarbageCollectionRunsFromTheEventLoopAfterThePageCallReturned) {
    WebUIBridge bridge;
    bool returned = false;
    QueuedCallSpy spy(&bridge, returned);
    QTimer::singleShot(0, [&] {
        // The call must only queue the collection: the count is still 0 right after it, and
        // becomes 1 when the loop goes on.
        bridge.collectGarbageNow();
        EXPECT_EQ(spy.calls, 0) << "fireOffGC ran inside the page's call";
        returned = true;
        // Exit code 3 shows that the loop was ended by this timer and not by an ordinary quit,
        // which gives 0. Queued calls are delivered before the timer fires, so the collection has
        // had its turn.
        QTimer::singleShot(0, [] { QApplication::exit(3); });
    });
    EXPECT_EQ(QApplication::exec(), 3);
    EXPECT_EQ(spy.calls, 1);
    EXPECT_EQ(spy.callsBeforeReturn, 0);
}

} // namespace
