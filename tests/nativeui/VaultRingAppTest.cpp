// The application in this process as the first instance: activation and
// restore messages on its socket, the real program started as a second
// instance, the menus and their actions. It has its own main: the process's
// one QApplication is the VaultRingApp.
#include "DebugMessageCapture.h"
#include "ModalDialogs.h"
#include "QtTestEnvironment.h"
#include "RegistryTestSupport.h"
#include "Screenshots.h"
#include "UrlCapture.h"
#include "AppcastFeedDouble.h"
#include "nativeui/AboutDialog.h"
#include "nativeui/BrowserWindow.h"
#include "nativeui/DesktopProgram.h"
#include "nativeui/PreferencesDialog.h"
#include "nativeui/UpdateChecker.h"
#include "nativeui/VaultRingApp.h"
#include "nativeui/WebSettings.h"
#include "nativeui/WebUIBridge.h"
#include "nativeui/ZvrMainWindow.h"
#include "platform/Registry.h"
#include "protocol/p2pstorage.pb.h"
#include <google/protobuf/stubs/logging.h>
#include "utils/RegistrySettings.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QResource>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebFrame>
#include <QWebView>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using zarv::nativeui::VaultRingApp;

// qApp is the VaultRingApp built by main() or by exitDuringUpdateCheck(). The cast is unchecked,
// so this helper may be used only while that object is alive, which holds inside tests and inside
// the child's timers.
VaultRingApp* app() { return static_cast<VaultRingApp*>(qApp); }

// Sends bytes as a client of the first instance (nothing when `bytes` is
// null) and lets the application serve the connection. The client stays
// open until the application is done with it.
struct Client {
    QLocalSocket socket;
    // The checks here are EXPECT, because ASSERT returns from the function and GoogleTest does not
    // allow that in a constructor. A failed connection is therefore recorded and the test case
    // goes on.
    explicit Client(const QByteArray* bytes) {
        socket.connectToServer(VaultRingApp::activationSocketPath());
        EXPECT_TRUE(socket.waitForConnected(1000));
        if (bytes) {
            socket.write(*bytes);
            // No event loop runs during the constructor, so the bytes have to be pushed out here.
            // The test's later qWaitFor runs the loop in which the application reads them.
            EXPECT_TRUE(socket.waitForBytesWritten(1000));
        }
    }
};

// The message goes out as bare serialised bytes, with no length in front. The path is taken as
// UTF-8, and an empty path is still set as a field.
QByteArray restoreBytes(const std::string& pool, const std::string& path) {
    p2pstorageprotocol::Restore restore;
    restore.set_vaultringid(pool);
    restore.set_filepath(path);
    return QByteArray::fromStdString(restore.SerializeAsString());
}

// A null `info` leaves the field unset, which is not the same as setting it to an empty text.
QByteArray activationBytes(const char* info) {
    p2pstorageprotocol::MessageUI message;
    message.set_msg(p2pstorageprotocol::MessageUI::ACTIVATE);
    if (info)
        message.set_info(info);
    return QByteArray::fromStdString(message.SerializeAsString());
}

// The debug messages of serving one connection.
QStringList pipeMessages(const zarv::test::DebugMessageCapture& debug) {
    // The anchored pattern picks out the three messages that mark a served connection and drops
    // other debug output. filter() keeps the order, so callers can compare by index.
    static const QRegularExpression served("^(receiveMessage error:|activating window|Let's do a restore here)");
    return debug.messages().filter(served);
}

// Being visible is not enough: a maximised window is on screen and still counts as not activated.
// A test can therefore start from the minimised or maximised state and see whether activation
// brought the window back to normal. Keyboard focus is not looked at.
bool isActivated(QWidget* window) {
    return window->isVisible() &&
           !(window->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
}

class VaultRingAppTest : public ::testing::Test {
protected:
    zarv::test::DebugMessageCapture debug;
    // All tests share the application's one main window, so a test starts with the state the
    // previous one left and sets the state it needs itself.
    QWidget* window() { return app()->mainWindow(); }
};

TEST_F(VaultRingAppTest, ReceiveMessageTable) {
    QTemporaryDir folder;
    QFile file(folder.filePath("a.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const std::string dir = folder.path().toStdString();
    const std::string pool = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    // The bytes are spelled out so that the text does not depend on the source encoding. A hex
    // escape runs on for as long as hex digits follow; here the "r" after \xbc ends it.
    const std::string utf8 = dir + "/J\xc3\xbcrgen \xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0";
    QDir().mkpath(QString::fromStdString(utf8));
    struct Case {
        const char* name;
        // Without a value the client connects and sends nothing.
        std::optional<QByteArray> bytes;
        QStringList debug;     // the debug messages, in order (a prefix for the error)
        QStringList restore;   // gotoRestoreState's texts, empty: not emitted
        bool activates;
    };
    const QString poolText = QString::fromStdString(pool);
    const QString dirText = QString::fromStdString(dir);
    // The restore texts show how a path is split. A folder is passed whole with an empty file
    // name, while "<dir>/a.txt" becomes "<dir>/" and "a.txt". A path that does not exist is split
    // at its last slash, so "<dir>/gone/b.txt" gives "<dir>/gone/" and "b.txt". An empty path
    // still activates the window but emits no signal.
    const Case cases[] = {
        {"silent client", std::nullopt, {"receiveMessage error:"}, {}, false},
        {"activation with info", activationBytes("extra"), {"activating window"}, {}, true},
        {"one byte 08", QByteArray("\x08", 1), {}, {}, false},
        {"folder", restoreBytes(pool, dir), {"Let's do a restore here"}, {poolText, dirText, ""}, true},
        {"file", restoreBytes(pool, dir + "/a.txt"), {"Let's do a restore here"}, {poolText, dirText + "/", "a.txt"}, true},
        {"missing file", restoreBytes(pool, dir + "/gone/b.txt"), {"Let's do a restore here"},
         {poolText, dirText + "/gone/", "b.txt"}, true},
        {"empty path", restoreBytes(pool, ""), {"Let's do a restore here"}, {}, true},
        {"utf-8 folder", restoreBytes(pool, utf8), {"Let's do a restore here"}, {poolText, QString::fromStdString(utf8), ""}, true},
    };
    // No message may make the protocol library log an error line.
    static QStringList protobufLines;
    // The log handler is a plain function pointer, so its lambda can capture nothing and the list
    // has to be static. Being static it outlives the test, hence the clearing before use.
    protobufLines.clear();
    google::protobuf::LogHandler* previous = google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string& message) {
            // The level is ignored, so a warning from the library fails the case just as an error
            // does.
            protobufLines << QString::fromStdString(message);
        });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts minimised, so that isActivated() can only turn true through the message
        // being served.
        window()->showMinimized();
        QCoreApplication::processEvents();
        // A new spy for each case starts its count at zero, so signals of earlier cases are not
        // counted again.
        QSignalSpy restores(app()->bridge(), &zarv::nativeui::WebUIBridge::gotoRestoreState);
        debug.clear();
        Client client(c.bytes ? &*c.bytes : nullptr);
        // Either end is enough because some cases have only one of them. The lone byte produces no
        // debug message and is noticed by the disconnect, while the silent client is never
        // disconnected and is noticed by its error message.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return !pipeMessages(debug).isEmpty() || client.socket.state() == QLocalSocket::UnconnectedState; },
            5000));
        // The first message can come before the rest of the work is done. This pause lets the
        // signal and the window change follow, and would also let an unexpected second message
        // show up.
        QTest::qWait(50);
        const QStringList seen = pipeMessages(debug);
        // This has to stop the test on a mismatch, since the loop below indexes c.debug by the
        // position in `seen`.
        ASSERT_EQ(seen.size(), c.debug.size()) << seen.join(" | ").toStdString();
        for (int i = 0; i < seen.size(); ++i)
            EXPECT_TRUE(seen[i].startsWith(c.debug[i])) << seen[i].toStdString();
        if (c.restore.isEmpty()) {
            EXPECT_EQ(restores.count(), 0);
        } else {
            ASSERT_EQ(restores.count(), 1);
            EXPECT_EQ(restores.first(), (QVariantList{c.restore[0], c.restore[1], c.restore[2]}));
        }
        EXPECT_EQ(isActivated(window()), c.activates);
        // The application closes a connection that has delivered bytes, even the lone byte that
        // leads to no action. The close may come after the debug message, so it is waited for.
        if (c.bytes)
            EXPECT_TRUE(QTest::qWaitFor([&] { return client.socket.state() == QLocalSocket::UnconnectedState; }, 5000));
        else
            EXPECT_EQ(client.socket.state(), QLocalSocket::ConnectedState) << "a silent client stays connected";
        EXPECT_TRUE(protobufLines.isEmpty()) << protobufLines.join(" | ").toStdString();
        protobufLines.clear();
    }
    // The handler is global to the process, so the previous one goes back for the tests that
    // follow.
    google::protobuf::SetLogHandler(previous);
}

// Runs the real program as the second instance while this one serves its
// socket; its exit code and the milliseconds it ran.
std::pair<int, qint64> startSecondInstance(const QStringList& arguments = {}) {
    QProcess second;
    QElapsedTimer timer;
    // The timer starts before the process does, so the result includes the time to load the
    // program.
    timer.start();
    // The wait for the end below uses qWaitFor and not waitForFinished(), because the second
    // instance talks to this process. Its connection is served only while this event loop runs.
    second.start(QStringLiteral(ZARV_DESKTOP_PROGRAM), arguments);
    EXPECT_TRUE(second.waitForStarted(5000));
    // A loaded machine takes seconds just to start the program; the bound
    // covers that and the program's own bounded socket waits.
    EXPECT_TRUE(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, 60000));
    // exitCode() means something only after a normal exit, so a crash is returned as -1 and cannot
    // be taken for success.
    return {second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1, timer.elapsed()};
}

TEST_F(VaultRingAppTest, SecondStartActivatesTheFirst) {
    // The first element names the pair's type and the braces after it convert to that type. The
    // three calls put the window into states that isActivated() rejects, so a true result
    // afterwards comes from the second start.
    for (const auto& [name, show] : {std::pair<const char*, void (QWidget::*)()>{"hidden", &QWidget::hide},
                                     {"minimised", &QWidget::showMinimized},
                                     {"maximised", &QWidget::showMaximized}}) {
        SCOPED_TRACE(name);
        (window()->*show)();
        QCoreApplication::processEvents();
        debug.clear();
        // Qt ends a program whose platform plugin cannot be loaded. Exit code 0 with this platform
        // name therefore shows that the second instance hands over without loading it. The unknown
        // option must not stop it either.
        const auto [code, elapsed] = startSecondInstance({"--unknown", "-platform", "nonexistent"});
        EXPECT_EQ(code, 0);
        EXPECT_LT(elapsed, 60000);
        EXPECT_TRUE(debug.has("activating window"));
        EXPECT_TRUE(isActivated(window()));
    }
}

TEST_F(VaultRingAppTest, MenusHoldTheTableItems) {
    QMenuBar* bar = static_cast<QMainWindow*>(window())->menuBar();
    const QList<QAction*> menus = bar->actions();
    QStringList titles;
    for (QAction* menu : menus)
        titles << menu->text();
    EXPECT_EQ(titles, (QStringList{"&File", "&Edit", "&Help"}));
    // The texts include the ampersands that mark the keyboard mnemonics, and menuItem() has to be
    // given them in the same form. A separator would appear here as an empty text and fail the
    // comparison.
    const QList<QStringList> items{{"E&xit"},
                                   {"&Preferences..."},
                                   {"&Check for Updates..", "&Harlix Tessary Help", "&About", "&Watch Tessary Concept Video"}};
    // Both sizes bound the loop, so a missing or extra menu, already reported by the title check,
    // does not lead to an index past the end.
    for (int i = 0; i < menus.size() && i < items.size(); ++i) {
        QStringList texts;
        for (QAction* action : menus[i]->menu()->actions()) {
            texts << action->text();
            EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();
        }
        EXPECT_EQ(texts, items[i]);
    }
    window()->show();
    window()->resize(1000, 700);
    QTest::qWait(200);
    EXPECT_TRUE(zarv::test::saveScreenshot(*window(), "MainWindow-menu-bar"));
    QMenu* help = menus[2]->menu();
    // popup() returns at once, unlike exec(), so the test can go on to take the picture. The point
    // is the window's left edge just below the menu bar.
    help->popup(window()->mapToGlobal(QPoint(0, bar->height())));
    QTest::qWait(200);
    EXPECT_TRUE(zarv::test::saveScreenshot(*help, "MainWindow-help-menu"));
    help->hide();
}

// Compares the whole text, ampersands and dots included, and returns the first match. A text that
// is not found is recorded as a failure and gives null.
QAction* menuItem(const QString& text) {
    for (QAction* menu : static_cast<QMainWindow*>(app()->mainWindow())->menuBar()->actions())
        for (QAction* action : menu->menu()->actions())
            if (action->text() == text)
                return action;
    ADD_FAILURE() << "no menu item " << text.toStdString();
    return nullptr;
}

// A child run of this program that leaves through File > Exit two seconds
// into an update check against the feed named in kExitDuringCheckFeed.
const char* const kExitDuringCheckFeed = "ZARV_TEST_EXIT_DURING_CHECK_FEED";
const char* const kExitDuringCheckCa = "ZARV_TEST_EXIT_DURING_CHECK_CA";
// The child prints this line just before it triggers Exit. The parent starts its clock on seeing
// it.
const char* const kLeaving = "leaving during the check";

int exitDuringUpdateCheck(int argc, char** argv) {
    zarv::test::QtTestEnvironment env; // folders of its own: the child is a first instance
    // This has to follow `env`, so that the value lands in the child's own registry, and come
    // before configuredAppcastUrl() is called below.
    zarv::setUserRegistryString("appCastURL", std::getenv(kExitDuringCheckFeed));
    VaultRingApp application(argc, argv);
    // Code 2 differs from the 0 the parent expects, so a child that was not the first instance
    // cannot pass as a clean exit.
    if (application.isRunning())
        return 2;
    QResource::registerResource(QStringLiteral(ZARV_WEBUI_RCC));
    application.createUI();
    application.updateChecker().setAppcastUrl(zarv::nativeui::configuredAppcastUrl());
    application.updateChecker().setCaFile(QString::fromLocal8Bit(std::getenv(kExitDuringCheckCa)));
    application.updateChecker().init();
    // Both timers fire only once exec() runs, so the check and the exit happen inside the event
    // loop, as they would from a user's click.
    QTimer::singleShot(0, [] { menuItem("&Check for Updates..")->trigger(); });
    QTimer::singleShot(2000, [] {
        std::printf("%s\n", kLeaving);
        // Standard output is a pipe here and so is fully buffered. Without the flush the parent
        // might see the line only when the process ends, and would then measure nothing.
        std::fflush(stdout);
        menuItem("E&xit")->trigger();
    });
    return application.exec();
}

TEST_F(VaultRingAppTest, LeavingDuringAnUpdateCheckEndsTheProcessAtOnce) {
    zarv::test::AppcastFeedDouble feed;
    feed.misbehave(zarv::test::Misbehaviour::Silent);
    QProcess child;
    // The child's environment replaces the inherited one, so it starts as a copy of this process's
    // and gains the two variables. The feed variable is also what makes main() take the child's
    // path.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kExitDuringCheckFeed, QString::fromStdString(feed.url()));
    environment.insert(kExitDuringCheckCa, QString::fromStdString(feed.caFile()));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), QStringList());
    ASSERT_TRUE(child.waitForStarted(5000));
    QByteArray output;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Reading empties the channel, so the pieces are added up across calls of the
            // predicate. The wait also stops if the child dies early, and the next check then
            // prints what it wrote.
            output += child.readAllStandardOutput();
            return output.contains(kLeaving) || child.state() == QProcess::NotRunning;
        },
        30000));
    ASSERT_TRUE(output.contains(kLeaving)) << output.toStdString();
    QElapsedTimer timer;
    timer.start();
    // The silent feed would hold the check for 20 s: ending well within that
    // is ending at once, on a loaded machine too.
    const bool ended = child.waitForFinished(10000);
    EXPECT_TRUE(ended) << "still running after " << timer.elapsed() << " ms";
    // The failure is already recorded; killing the child keeps it from outliving the test.
    if (!ended) {
        child.kill();
        child.waitForFinished(5000);
    }
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
    // One connection shows that the check had reached the feed. Without it, a quick exit would
    // prove nothing about leaving during a check.
    EXPECT_EQ(feed.misbehavingConnections(), 1);
}

TEST_F(VaultRingAppTest, ExitEndsTheLoopWithZero) {
    // The exit has to be triggered from inside the loop, since a quit requested before exec()
    // starts has no effect on it.
    QTimer::singleShot(0, [] { menuItem("E&xit")->trigger(); });
    EXPECT_EQ(app()->exec(), 0);
}

TEST_F(VaultRingAppTest, PreferencesWriteOnlyWhenAccepted) {
    using zarv::platform::Hive;
    // The order matters, because the cases share one registry. The cancelled case comes first,
    // while nothing is stored, and expects the value to be still absent. The accepted ones then
    // store 1 and 0.
    const struct {
        bool accept;
        bool checked;
        std::optional<std::uint16_t> stored;
    } cases[] = {{false, true, std::nullopt}, {true, true, 1}, {true, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.accept) + std::to_string(c.checked));
        // The handler is set up before the menu item is triggered, because trigger() returns only
        // after the modal dialog has been closed.
        zarv::test::onNextModal<zarv::nativeui::PreferencesDialog>([&](zarv::nativeui::PreferencesDialog* dialog) {
            dialog->findChild<QCheckBox*>()->setChecked(c.checked);
            c.accept ? dialog->accept() : dialog->reject();
        });
        menuItem("&Preferences...")->trigger();
        // 99 is neither stored value, so a read that leaves the variable untouched cannot pass as
        // 0 or 1.
        std::uint16_t value = 99;
        const bool present = zarv::getUserRegistryWord("shellIntegrationEnabled", value);
        EXPECT_EQ(present, c.stored.has_value());
        if (c.stored)
            EXPECT_EQ(value, *c.stored);
    }
}

TEST_F(VaultRingAppTest, AboutHelpVideoAndUpdateItems) {
    bool aboutWasModal = false;
    zarv::test::onNextModal<zarv::nativeui::AboutDialog>([&](zarv::nativeui::AboutDialog* dialog) {
        aboutWasModal = dialog && dialog->isModal();
        dialog->reject();
    });
    menuItem("&About")->trigger();
    EXPECT_TRUE(aboutWasModal);

    {
        // The inner block ends the capture before the rest of the test runs.
        zarv::test::UrlCapture browser("http");
        menuItem("&Harlix Tessary Help")->trigger();
        EXPECT_EQ(browser.urls(), (QList<QUrl>{QUrl("http://harlix.invalid/help")}));
    }

    QWebFrame* frame = app()->browserWindow()->webView()->page()->mainFrame();
    // The page loads while the event loop runs, so its script object may not be there yet. typeof
    // gives "undefined" for an unknown name where a plain reference would throw.
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame->evaluateJavaScript("typeof standIn").toString() == "object"; }, 30000));
    menuItem("&Watch Tessary Concept Video")->trigger();
    EXPECT_EQ(frame->evaluateJavaScript("standIn.events[standIn.events.length - 1].signal").toString(),
              "showConceptVideo");

    // The program hands the checker its feed address at start; without one
    // the check is refused in a dialog.
    QString shown;
    zarv::test::onNextModal<QMessageBox>([&](QMessageBox* box) {
        // The text is copied out because the box may be gone by the time it is checked.
        shown = box->text();
        box->accept();
    });
    QSignalSpy finished(&app()->updateChecker(), &zarv::nativeui::UpdateChecker::checkFinished);
    menuItem("&Check for Updates..")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 5000));
    EXPECT_EQ(finished.first().first().value<zarv::nativeui::UpdateChecker::Outcome>(),
              zarv::nativeui::UpdateChecker::Outcome::Refused);
    EXPECT_TRUE(shown.contains("not an https URL")) << shown.toStdString();
}

} // namespace

int main(int argc, char** argv) {
    // The child's role is settled before GoogleTest is initialised, so the child never runs the
    // tests and cannot start another child.
    if (std::getenv(kExitDuringCheckFeed))
        return exitDuringUpdateCheck(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no application, so it works without a display and without becoming
    // the first instance.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    zarv::test::QtTestEnvironment env;
    // The inner block destroys the application while `env`, declared outside it, still exists.
    // `result` is declared outside for the same reason: it has to survive the block.
    int result = 1;
    {
        VaultRingApp application(argc, argv);
        if (application.isRunning()) {
            std::fprintf(stderr, "this test process could not become the first instance\n");
            return 1;
        }
        QResource::registerResource(QStringLiteral(ZARV_WEBUI_RCC));
        zarv::nativeui::applyWebSettings(false);
        application.createUI();
        result = RUN_ALL_TESTS();
    }
    return result;
}
