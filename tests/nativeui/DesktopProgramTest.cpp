// The program harlix-tessary itself, with the stand-in package beside it:
// start-up, single instance, what travels on the activation socket, a missing
// package. Each start is awaited and ended by its process id.
#include "QtTestEnvironment.h"
#include "Screenshots.h"
#include "nativeui/InstanceLock.h"
#include "nativeui/VaultRingApp.h"
#include "nativeui/WebSettings.h"
#include "platform/Registry.h"
#include "utils/RegistrySettings.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSettings>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using zarv::nativeui::InstanceLock;
using zarv::nativeui::VaultRingApp;

// The path is set by the build. The tests also use its folder, where resource.rcc and the plug-ins
// are expected.
const QString kProgram = QStringLiteral(ZARV_DESKTOP_PROGRAM);

// Runs the real program as child processes and judges them from outside: by exit code, standard
// error, the log below the data home, and the socket and lock file in the runtime folder. All
// starts in one test share these folders, which is what lets them meet as first and second
// instance.
class DesktopProgramTest : public ::testing::Test {
protected:
    zarv::test::QtTestEnvironment env;
    // Each process is held by pointer because start() hands out references, which must stay valid
    // when the vector grows at the next start.
    std::vector<std::unique_ptr<QProcess>> started;

    // Ends whatever a test left running, also after a failed assertion. The body runs before the
    // members are destroyed, so the environment's folders are still there while the processes end.
    ~DesktopProgramTest() override {
        for (auto& process : started)
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
    }

    // Returns once the process runs, which says nothing about its window or page; use
    // waitForPage() for that. An empty folder leaves the child in the test's own working folder.
    QProcess& start(const QStringList& arguments = {}, const QString& program = kProgram, const QString& folder = {}) {
        started.push_back(std::make_unique<QProcess>());
        QProcess& process = *started.back();
        if (!folder.isEmpty())
            process.setWorkingDirectory(folder);
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForStarted(5000));
        return process;
    }

    // Reads the whole file anew at each call. A log that doesn't exist yet reads as empty, so it
    // can be polled from the moment of the start.
    QString logText() const {
        QFile log(QString::fromStdString(env.dataHome()) + "/Harlix/Tessary/logs/vaultring_ui.log");
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    // The log grows over all starts of a test, so times counts occurrences since the test began:
    // waiting for a second instance's line needs 2, not 1.
    bool waitForLog(const QString& text, int times = 1, int ms = 30000) {
        return QTest::qWaitFor([&] { return logText().count(text) >= times; }, ms);
    }

    QString runtimePath(const char* name) const { return QString::fromStdString(env.runtimeDir()) + "/" + name; }

    // Gives -1000 for a process still running after ms, and the negated code for one that crashed,
    // so neither is taken for a normal exit with 0.
    static int exitCodeWithin(QProcess& process, int ms) {
        if (!process.waitForFinished(ms))
            return -1000;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -process.exitCode();
    }

    // The page has run its checks (one of them asks for a refresh of the address).
    bool waitForPage(int times = 1) { return waitForLog("slot_refreshServerAddress, ", times); }
};

TEST_F(DesktopProgramTest, StartsWithThePackageBesideItWhateverItsArguments) {
    // Qt's own options would change the platform, or end the start, if they counted.
    QProcess& program = start({"--no-such-option", "-platform", "nonexistent", "-reverse"});
    ASSERT_TRUE(waitForPage()) << logText().toStdString();
    const QString log = logText();
    const QString programFolder = QFileInfo(kProgram).absolutePath();
    EXPECT_TRUE(log.contains(" - DataPath: " + QString::fromStdString(env.dataHome()) + "/Harlix/Tessary/\n"));
    EXPECT_TRUE(log.contains(" - Loaded external resource file:resource.rcc\n"));
    // The folder is escaped because a path may hold characters with a meaning in a pattern, and
    // [^\n]* keeps the match within the one log line.
    EXPECT_TRUE(log.contains(QRegularExpression(" - library paths = [^\n]*" + QRegularExpression::escape(programFolder + "/plugins"))))
        << log.toStdString();
    EXPECT_TRUE(log.contains("loading javascript variables : LOOK_AND_FEEL = 'windows'"));
    // The log line comes from the page's script and doesn't prove that the window is painted yet.
    // The window belongs to another process, so the picture is taken of the whole screen.
    QTest::qWait(500);
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    const QString folder = QCoreApplication::applicationDirPath() + "/screenshots";
    QDir().mkpath(folder);
    EXPECT_TRUE(screen.save(folder + "/DesktopProgram-window.png"));

    // Nobody else may use the socket or the lock file.
    for (const char* name : {"VaultringUI", "VaultringSharedMemoryKey.lock"}) {
        struct stat info {};
        ASSERT_EQ(::stat(runtimePath(name).toLocal8Bit().constData(), &info), 0) << name;
        // 077 covers the bits of group and others: mode 0600 leaves 0, while 0640 would leave 040
        // and fail.
        EXPECT_EQ(info.st_mode & 077, 0u) << name;
    }
    EXPECT_EQ(program.state(), QProcess::Running);
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(10000));
}

// Either process may win, so the test waits for whichever ends first and takes the other as the
// running one. The single DataPath line then shows that only one of them got as far as logging.
TEST_F(DesktopProgramTest, TwoStartsAtOnceLeaveOne) {
    QProcess& a = start();
    QProcess& b = start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.state() == QProcess::NotRunning || b.state() == QProcess::NotRunning; }, 10000));
    QProcess& ended = a.state() == QProcess::NotRunning ? a : b;
    QProcess& running = &ended == &a ? b : a;
    EXPECT_EQ(ended.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(ended.exitCode(), 0);
    ASSERT_TRUE(waitForPage());
    EXPECT_EQ(running.state(), QProcess::Running);
    EXPECT_EQ(logText().count(" - DataPath: "), 1);
}

TEST_F(DesktopProgramTest, AfterAKilledFirstInstanceTheNextStartIsTheFirst) {
    QProcess& first = start();
    ASSERT_TRUE(waitForPage());
    first.kill(); // SIGKILL: neither the socket nor the lock file is cleaned up
    ASSERT_TRUE(first.waitForFinished(5000));
    // Makes sure that the stale socket file really is there, since the next start has to cope with
    // it.
    ASSERT_TRUE(QFileInfo::exists(runtimePath("VaultringUI")));
    QProcess& next = start();
    // The log still holds the killed instance's line, so the new one's is the second.
    ASSERT_TRUE(waitForPage(2));
    EXPECT_EQ(next.state(), QProcess::Running);
    // It serves the socket it made anew.
    QLocalSocket client;
    client.connectToServer(runtimePath("VaultringUI"));
    EXPECT_TRUE(client.waitForConnected(2000));
    // The length is given because the message holds a zero byte, at which a plain string would
    // end. SecondInstanceSendsExactlyTheActivation expects the same two bytes from the program.
    client.write(QByteArray("\x08\x00", 2));
    client.waitForBytesWritten(1000);
    EXPECT_TRUE(waitForLog(" - activating window\n", 1, 10000));
}

// A second start waits at most a second for each step of the activation; one
// that waited as long as Qt does by default (30 s) would break this bound, which
// leaves a loaded machine the time to start the program.
constexpr int kSecondStartBoundMs = 15000;

// The test itself plays the first instance: it holds the lock and listens on the activation
// socket, so the started program must take itself for the second.
TEST_F(DesktopProgramTest, SecondInstanceSendsExactlyTheActivation) {
    InstanceLock::Outcome outcome;
    QString failure;
    // The lock must stay in scope to the end of the test; once it is released, the program could
    // start as the first instance.
    const auto lock = InstanceLock::acquire(outcome, failure);
    ASSERT_TRUE(lock) << failure.toStdString();
    QLocalServer server;
    // The option is applied when the socket is created, so it has to be set before listen().
    server.setSocketOptions(QLocalServer::UserAccessOption);
    ASSERT_TRUE(server.listen(VaultRingApp::activationSocketPath()));
    QElapsedTimer timer;
    timer.start();
    QProcess& second = start();
    ASSERT_TRUE(server.waitForNewConnection(kSecondStartBoundMs));
    QLocalSocket* connection = server.nextPendingConnection();
    QByteArray wire;
    // Reads until the program disconnects or sends nothing for 3 seconds, so surplus bytes would
    // be caught as well. The readAll() after the loop collects what came in together with the
    // disconnect.
    while (connection->state() == QLocalSocket::ConnectedState && connection->waitForReadyRead(3000))
        wire += connection->readAll();
    wire += connection->readAll();
    EXPECT_EQ(wire, QByteArray("\x08\x00", 2));
    EXPECT_EQ(exitCodeWithin(second, kSecondStartBoundMs), 0);
    EXPECT_LT(timer.elapsed(), kSecondStartBoundMs);
    EXPECT_EQ(logText(), "") << "a second instance writes no log";
}

// With the lock taken but no server, the second start can't deliver its activation. It must still
// end with 0 in time and leave Qt's connection error on standard error.
TEST_F(DesktopProgramTest, LockHeldWithNobodyListening) {
    InstanceLock::Outcome outcome;
    QString failure;
    const auto lock = InstanceLock::acquire(outcome, failure);
    ASSERT_TRUE(lock) << failure.toStdString();
    QElapsedTimer timer;
    timer.start();
    QProcess& second = start();
    EXPECT_EQ(exitCodeWithin(second, kSecondStartBoundMs), 0);
    EXPECT_LT(timer.elapsed(), kSecondStartBoundMs);
    const QString errors = QString::fromLocal8Bit(second.readAllStandardError());
    EXPECT_TRUE(errors.contains("QLocalSocket::connectToServer")) << errors.toStdString();
    EXPECT_EQ(logText(), "");
}

TEST_F(DesktopProgramTest, LockFailureSaysWhyAndEndsAsASecondStart) {
    // A folder where the lock file belongs: it can't be opened.
    ASSERT_TRUE(QDir().mkdir(runtimePath("VaultringSharedMemoryKey.lock")));
    QProcess& program = start();
    // An ordinary second start ends with 0 too, so only the message on standard error tells the
    // two apart.
    EXPECT_EQ(exitCodeWithin(program, 5000), 0);
    const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_TRUE(errors.contains("unable to open the instance lock '" + runtimePath("VaultringSharedMemoryKey.lock") + "'"))
        << errors.toStdString();
    EXPECT_EQ(logText(), "");
}

TEST_F(DesktopProgramTest, MissingPackageIsFatalAndTheWorkingFolderIsNotSearched) {
    QTemporaryDir programFolder;
    QTemporaryDir workingFolder;
    const QString copy = programFolder.filePath("harlix-tessary");
    // QFile::copy keeps the permissions, so the copy can be run. It stands alone in its folder,
    // while the package goes to the working folder, where it must not be found.
    ASSERT_TRUE(QFile::copy(kProgram, copy));
    ASSERT_TRUE(QFile::copy(QFileInfo(kProgram).absolutePath() + "/resource.rcc", workingFolder.filePath("resource.rcc")));
    QProcess& program = start({}, copy, workingFolder.path());
    ASSERT_TRUE(program.waitForFinished(30000));
    // qFatal aborts the process, so this is a crash and not an exit code.
    EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
    EXPECT_TRUE(logText().contains(" - qFatal: Failed to load external resource file: resource.rcc\n")) << logText().toStdString();
    EXPECT_FALSE(logText().contains("Loaded external resource file:"));
}

TEST(WebSettingsTest, DeveloperExtrasOnlyForWebInspectorOne) {
    zarv::test::QtTestEnvironment env;
    using zarv::platform::RegistryKey;
    using zarv::platform::RegistryValue;
    // The absent case has to come first, because each stored value stays for the later rounds.
    for (const std::optional<std::uint32_t>& value : {std::optional<std::uint32_t>{}, {1u}, {2u}, {0x10001u}}) {
        SCOPED_TRACE(value ? std::to_string(*value) : "absent");
        if (value) {
            RegistryKey key;
            ASSERT_EQ(RegistryKey::create(zarv::platform::Hive::User, zarv::kProductRegistryKey, key),
                      zarv::platform::RegistryStatus::Ok);
            ASSERT_EQ(key.setValue("webInspectorEnabled", RegistryValue::dword(*value)), zarv::platform::RegistryStatus::Ok);
        }
        zarv::nativeui::applyWebSettings(zarv::nativeui::webInspectorEnabled());
        QWebSettings* settings = QWebSettings::globalSettings();
        // Only the low 16 bits count: 0x10001 & 0xffff is 1 and turns the extras on, while 2
        // leaves them off.
        EXPECT_EQ(settings->testAttribute(QWebSettings::DeveloperExtrasEnabled), value && (*value & 0xffff) == 1);
        EXPECT_TRUE(settings->testAttribute(QWebSettings::JavascriptEnabled));
        EXPECT_FALSE(settings->testAttribute(QWebSettings::PluginsEnabled));
        EXPECT_FALSE(settings->testAttribute(QWebSettings::LocalContentCanAccessRemoteUrls));
        EXPECT_TRUE(settings->testAttribute(QWebSettings::LocalContentCanAccessFileUrls));
    }
}

} // namespace
