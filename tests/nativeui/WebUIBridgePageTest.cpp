// The bridge as the page sees it: the stand-in page in a web view.
#include "BridgePage.h"
#include "LoginTestSupport.h"
#include "ModalDialogs.h"
#include "QtTestEnvironment.h"
#include "RegistryTestSupport.h"
#include "nativeui/LoginPreferenceStore.h"
#include "utils/CryptoUtils.h"

#include <QDir>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using zarv::nativeui::LoginPreference;
using zarv::nativeui::WebUIBridge;

// The two ids differ in one digit, so an entry looked up by less than the whole id would be mixed
// up with the other.
const QString kPoolA = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const QString kPoolB = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

class WebUIBridgePageTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse. The environment has to exist
    // before the bridge, and the page holds on to the bridge, so it comes last and goes first.
    zarv::test::QtTestEnvironment env;
    WebUIBridge bridge;
    zarv::test::BridgePage page{bridge};

    // Calls the bridge's slot from the page with a page function connected to
    // the signal; the function must have run when the slot returns.
    QVariantList callWithHandler(const QString& signal, const QString& call) {
        // `seen` stays null if the handler has not run by the time the slot returns. That becomes
        // an empty list here, which the callers' checks reject. The handler is disconnected again
        // so that later calls on the same page do not run it too. Both texts are pasted into the
        // script as they are, so `call` has to bring its own quotes.
        return page
            .run("(function () { var seen = null; var f = function () { seen = Array.prototype.slice.call(arguments); };"
                 "webuibridge." + signal + ".connect(f); webuibridge." + call + "; webuibridge." + signal +
                 ".disconnect(f); return seen; })()")
            .toList();
    }
};

TEST_F(WebUIBridgePageTest, StandInPageChecksPass) {
    // The page runs its own checks and reports them through the banner's class. Its text is
    // printed only on failure, to tell which check it was.
    EXPECT_EQ(page.run("document.getElementById('banner').className").toString(), "passed")
        << page.run("document.getElementById('banner').textContent").toString().toStdString();
}

TEST_F(WebUIBridgePageTest, EmptyStoreAnswersFailure) {
    // With nothing stored the text is "{}" and not an empty list, although a filled store answers
    // with a JSON list. The page has to look at the status first.
    const QVariantList all = callWithHandler("preferencesLoaded", "fetchAllLoginPreferences('allEvent')");
    EXPECT_EQ(all, (QVariantList{"allEvent", "{}", "FAILURE"}));
    const QVariantList one = callWithHandler("preferencesRead", "fetchLoginPreferenceForVaultring('" + kPoolA + "', 'oneEvent')");
    ASSERT_EQ(one.size(), 3);
    EXPECT_EQ(one[0], "oneEvent");
    EXPECT_TRUE(one[1].toMap().isEmpty());
    EXPECT_EQ(one[2], "FAILURE");
}

TEST_F(WebUIBridgePageTest, SavedLoginsComeBackAsMapAndJsonList) {
    page.run("standIn.saveLogin('" + kPoolA + "', 1, 'alice', 'pw1')");
    // With the save flag 0 the password is dropped: 'ignored' must come back as an empty text,
    // while the user name is kept.
    page.run("standIn.saveLogin('" + kPoolB + "', 0, 'bob', 'ignored')");

    const QVariantList all = callWithHandler("preferencesLoaded", "fetchAllLoginPreferences('allEvent')");
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0], "allEvent");
    // The text is compared exactly: compact, with the keys in alphabetical order, the flag as true
    // or false, and a line break at the end.
    EXPECT_EQ(all[1].toString(),
              "[{\"password\":\"pw1\",\"savePassword\":true,\"userName\":\"alice\",\"vrID\":\"" + kPoolA +
                  "\"},{\"password\":\"\",\"savePassword\":false,\"userName\":\"bob\",\"vrID\":\"" + kPoolB + "\"}]\n");
    EXPECT_EQ(all[2], "SUCCESS");

    const QVariantList one = callWithHandler("preferencesRead", "fetchLoginPreferenceForVaultring('" + kPoolB + "', 'e')");
    ASSERT_EQ(one.size(), 3);
    EXPECT_EQ(one[1].toMap(), (QVariantMap{{"vrID", kPoolB}, {"userName", "bob"}, {"password", ""}, {"savePassword", false}}));
    EXPECT_EQ(one[2], "SUCCESS");
    // A boolean, not a number, on the page's side.
    EXPECT_EQ(page.run("(function () { var r; var f = function (e, m) { r = typeof m.savePassword; };"
                       "webuibridge.preferencesRead.connect(f); webuibridge.fetchLoginPreferenceForVaultring('" +
                       kPoolA + "', 'e'); return r; })()")
                  .toString(),
              "boolean");
}

TEST_F(WebUIBridgePageTest, TextsCrossAsUtf8) {
    const QString user = QString::fromUtf8("Jürgen");
    // The ü above exists in Latin-1, but Cyrillic letters and the euro sign do not. A conversion
    // through Latin-1 anywhere on the way would lose them and fail the test.
    const QString password = QString::fromUtf8("пароль€");
    page.run("standIn.saveLogin('" + kPoolA + "', 1, '" + user + "', '" + password + "')");

    const QVariantList one = callWithHandler("preferencesRead", "fetchLoginPreferenceForVaultring('" + kPoolA + "', 'e')");
    ASSERT_EQ(one.size(), 3);
    EXPECT_EQ(one[1].toMap()["userName"], user);
    EXPECT_EQ(one[1].toMap()["password"], password);
    const QVariantList all = callWithHandler("preferencesLoaded", "fetchAllLoginPreferences('e')");
    ASSERT_EQ(all.size(), 3);
    const QVariantMap listed = QJsonDocument::fromJson(all[1].toString().toUtf8()).array().first().toObject().toVariantMap();
    EXPECT_EQ(listed["userName"], user);
    EXPECT_EQ(listed["password"], password);
    // Reading through a store of its own bypasses the bridge and shows the bytes themselves. The
    // six Cyrillic letters take two bytes each and the euro sign three, 15 in all.
    LoginPreference stored;
    ASSERT_TRUE(zarv::nativeui::LoginPreferenceStore().load(kPoolA.toStdString(), stored));
    EXPECT_EQ(stored.password, "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c\xe2\x82\xac");

    page.run("webuibridge.setSuppressMachineSetupList('" + user + "', 'machines')");
    // The user name enters the registry value's name as the SHA-1 of its UTF-8 bytes, in hex.
    // Hashing any other encoding of "Jürgen" would give another name, and lists already stored
    // would no longer be found.
    std::string digest;
    zarv::sha1Hex("J\xc3\xbcrgen", digest);
    EXPECT_EQ(zarv::test::readRegistryValue(zarv::platform::Hive::User, zarv::kProductRegistryKey,
                                            "machineSetupSuppressList_" + digest)
                  .text(),
              "machines");
    EXPECT_EQ(page.run("webuibridge.getSuppressMachineSetupList('" + user + "')").toString(), "machines");
}

TEST_F(WebUIBridgePageTest, SignalsTravelBothWays) {
    // The page can call a signal like a function, which emits it on the C++ side. The second half
    // of the test goes the other way, from an emit here to the page's event list.
    QSignalSpy refresh(&bridge, &WebUIBridge::refreshServerAddress);
    page.run("webuibridge.refreshServerAddress()");
    EXPECT_EQ(refresh.count(), 1);

    emit bridge.gotoRestoreState(kPoolA, "/home/alice/docs", "report.txt");
    QVariantMap event = page.lastEvent();
    EXPECT_EQ(event["signal"], "gotoRestoreState");
    EXPECT_EQ(event["args"].toList(), (QVariantList{kPoolA, "/home/alice/docs", "report.txt"}));
    emit bridge.showConceptVideo();
    event = page.lastEvent();
    EXPECT_EQ(event["signal"], "showConceptVideo");
    EXPECT_TRUE(event["args"].toList().isEmpty());
}

TEST_F(WebUIBridgePageTest, ProxyIdOutlivesPageLoads) {
    EXPECT_EQ(page.run("webuibridge.getServerProxyID()").toInt(), 0);
    page.run("webuibridge.storeServerProxyID(7)");
    // Loading again discards the page's script state but keeps the same bridge object. The 7 can
    // therefore only come from the bridge, which must also be reachable from the new page.
    page.load();
    EXPECT_EQ(page.run("webuibridge.getServerProxyID()").toInt(), 7);
}

struct Picker {
    const char* call;
    QString title;
    QVariant cancelled;
    bool list;
};

const Picker kPickers[] = {
    {"pickForBackup", "Select a folder for backup", QVariant(QVariantList{}), true},
    {"pickSingleForBackup", "Select a folder for backup", QVariant(QString("")), false},
    {"pickDatabaseLocation", "Open", QVariant(QString("")), false},
    {"pickForRestore", "Select a folder for restore", QVariant(QString("")), false},
};

TEST_F(WebUIBridgePageTest, PickersOpenWhereAskedAndCancelEmpty) {
    QTemporaryDir existing;
    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    for (const Picker& picker : kPickers) {
        // An empty start and a folder that does not exist both fall back to the home folder; an
        // existing folder is used as given.
        for (const auto& [start, expectedDirectory] :
             {std::pair{QString(), home}, {QString("/no/such/folder"), home}, {existing.path(), existing.path()}}) {
            SCOPED_TRACE(std::string(picker.call) + " at '" + start.toStdString() + "'");
            QString title, directory;
            // The handler has to be in place before the page's call, which returns only after the
            // dialog is closed. Title and folder are copied out for the checks that follow.
            zarv::test::onNextModal<QFileDialog>([&](QFileDialog* dialog) {
                title = dialog->windowTitle();
                directory = dialog->directory().absolutePath();
                dialog->reject();
            });
            // arg() with two texts fills both places in one pass, so a "%1" inside a path would
            // not be replaced again.
            const QVariant result = page.run(QString("standIn.%1('%2')").arg(picker.call, start));
            EXPECT_EQ(title, picker.title);
            EXPECT_EQ(directory, QDir(expectedDirectory).absolutePath());
            EXPECT_EQ(result, picker.cancelled);
        }
    }
}

TEST_F(WebUIBridgePageTest, PickersGiveTheChosenFolder) {
    QTemporaryDir chosen;
    for (const Picker& picker : kPickers) {
        SCOPED_TRACE(picker.call);
        zarv::test::onNextModal<QFileDialog>([&](QFileDialog* dialog) {
            dialog->setDirectory(chosen.path());
            // accept() is protected in QFileDialog, so it is called by name through the
            // meta-object. No entry is selected; the dialog's current folder is the choice.
            QMetaObject::invokeMethod(dialog, "accept");
        });
        const QVariant result = page.run(QString("standIn.%1('')").arg(picker.call));
        if (picker.list)
            EXPECT_EQ(result, QVariant(QVariantList{chosen.path()}));
        else
            EXPECT_EQ(result.toString(), chosen.path());
    }
}

} // namespace
