/*
 * Runs the desktop program as one instance per user and wires its windows, menus and activation
 * socket together. The constructor takes the instance lock and settles the role: the holder
 * listens on the socket, while a later start can call sendActivateMessage() instead. createUI()
 * builds the bridge, the browser window and the menus in that order, since the later parts use the
 * bridge. Messages from other starts arrive in receiveMessage(), which brings the window forward
 * and passes restore targets on through a signal of the bridge.
 */
#include "nativeui/VaultRingApp.h"

#include "nativeui/AboutDialog.h"
#include "nativeui/BrowserWindow.h"
#include "nativeui/DebugMessage.h"
#include "nativeui/InstanceLock.h"
#include "nativeui/PreferencesDialog.h"
#include "nativeui/ProductWeb.h"
#include "nativeui/RestoreRequest.h"
#include "nativeui/UpdateChecker.h"
#include "nativeui/WebUIBridge.h"
#include "nativeui/ZvrMainWindow.h"
#include "protocol/p2pstorage.pb.h"

#include <QDesktopServices>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenuBar>
#include <QUrl>

namespace zarv::nativeui {

namespace {

// Generous for a loaded machine, bounded so that a second start always ends;
// a crashed instance's socket refuses the connection at once.
constexpr int kSendWaitMs = 10000;
// The GUI thread waits here; a sender writes right after connecting.
constexpr int kReceiveWaitMs = 5000;

QString translated(const char* text) { return QCoreApplication::translate("VaultRingApp", text); }

} // namespace

VaultRingApp::VaultRingApp(int& argc, char** argv)
    : QApplication(argc, argv), mStartUrl(QStringLiteral("qrc:/static/vaultring/en/1/index.html")),
      mUpdateChecker(std::make_unique<UpdateChecker>()) {
    InstanceLock::Outcome outcome = InstanceLock::Outcome::Failed;
    QString failure;
    mInstanceLock = InstanceLock::acquire(outcome, failure);
    // A failed lock also counts as running, so such a start does not listen and takes the later
    // instance's role.
    mRunning = !mInstanceLock;
    if (outcome == InstanceLock::Outcome::Failed)
        debugMessage(failure); // this start otherwise ends silently
    if (!mRunning) {
        // Owned by the pointer and by its QObject parent; the destructor resets the pointer first,
        // which also takes the server off the parent's child list.
        mPipeServer = std::make_shared<QLocalServer>(this);
        mPipeServer->setSocketOptions(QLocalServer::UserAccessOption);
        connect(mPipeServer.get(), &QLocalServer::newConnection, this, &VaultRingApp::receiveMessage);
        // Only the lock holder gets here: a socket left behind is a crashed instance's.
        QLocalServer::removeServer(activationSocketPath());
        mPipeServer->listen(activationSocketPath());
    }
    mMainWindow = std::make_shared<ZvrMainWindow>(nullptr);
    setActiveWindow(mMainWindow.get());
}

// The order matters. The browser window is the main window's central widget and so its child; it
// goes first, or it would be deleted twice. The socket is closed before the lock is released;
// otherwise a new holder could already be listening on the same path when close() removes it.
VaultRingApp::~VaultRingApp() {
    mBridge.reset();
    mBrowserWindow.reset();
    mMainWindow.reset();
    if (mPipeServer) {
        mPipeServer->close();
        mPipeServer.reset();
    }
    mInstanceLock.reset();
    mUpdateChecker.reset();
}

QString VaultRingApp::activationSocketPath() { return InstanceLock::runtimeFolder() + QStringLiteral("/VaultringUI"); }

// Blocks up to kSendWaitMs for the connection and again for the write, about 20 seconds at most.
// False also comes back when this instance is the one that listens.
bool VaultRingApp::sendActivateMessage() {
    if (!mRunning)
        return false;
    auto* socket = new QLocalSocket(this);
    socket->connectToServer(activationSocketPath(), QIODevice::WriteOnly);
    if (!socket->waitForConnected(kSendWaitMs)) {
        debugMessage(socket->errorString());
        delete socket;
        return false;
    }
    p2pstorageprotocol::MessageUI message;
    message.set_msg(p2pstorageprotocol::MessageUI::ACTIVATE);
    const std::string bytes = message.SerializeAsString();
    socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
    if (!socket->waitForBytesWritten(kSendWaitMs)) {
        debugMessage(socket->errorString());
        delete socket;
        return false;
    }
    socket->disconnectFromServer();
    delete socket;
    return true;
}

// setWindowState() replaces the whole set of flags, so a minimized window is restored as well.
void VaultRingApp::activateMainWindow() {
    mMainWindow->show();
    mMainWindow->raise();
    mMainWindow->setWindowState(Qt::WindowActive);
}

// Activation is tried first. IsInitialized() rejects bytes that lack a type's required fields,
// which lets a restore request fall through to the second branch; bytes that fit neither type are
// ignored.
void VaultRingApp::receiveMessage() {
    QLocalSocket* connection = mPipeServer->nextPendingConnection();
    if (!connection)
        return;
    if (!connection->waitForReadyRead(kReceiveWaitMs)) {
        debugMessage(QStringLiteral("receiveMessage error:") + QString::fromLatin1(connection->errorString().toLatin1()));
        return;
    }
    const QByteArray bytes = connection->readAll();
    p2pstorageprotocol::MessageUI activation;
    p2pstorageprotocol::Restore restore;
    // Parsed partially, then checked: a full parse of the wrong type logs an
    // error line of the protocol library for every restore request.
    if (activation.ParsePartialFromArray(bytes.constData(), bytes.size()) && activation.IsInitialized()) {
        debugMessage(QStringLiteral("activating window"));
        activateMainWindow();
    } else if (restore.ParsePartialFromArray(bytes.constData(), bytes.size()) && restore.IsInitialized()) {
        debugMessage(QStringLiteral("Let's do a restore here"));
        activateMainWindow();
        // convertRestoreRequest() needs a non-empty path, and the bridge is null until createUI()
        // has run; in both cases the window still comes forward.
        if (restore.filepath().empty()) {
            debugMessage(QStringLiteral("restore request without a path: nothing to show"));
        } else if (mBridge) {
            const RestoreTarget target = convertRestoreRequest(restore.vaultringid(), restore.filepath());
            emit mBridge->gotoRestoreState(target.vaultringId, target.pathName, target.fileName);
        }
    }
    connection->disconnectFromServer();
}

void VaultRingApp::createUI() {
    mBridge = std::make_shared<WebUIBridge>();
    mBrowserWindow = std::make_shared<BrowserWindow>(QUrl(mStartUrl), mBridge);
    connect(mBridge.get(), &WebUIBridge::refreshServerAddress, mBrowserWindow.get(),
            &BrowserWindow::slot_refreshServerAddress);
    mMainWindow->setCentralWidget(mBrowserWindow.get());
    mMainWindow->show();
    createMenus();
}

// createUI() calls this once the bridge exists; a further call would append the menus again.
void VaultRingApp::createMenus() {
    QMenuBar* bar = mMainWindow->menuBar();
    QMenu* file = bar->addMenu(translated("&File"));
    connect(file->addAction(QStringLiteral("E&xit")), &QAction::triggered, this, &VaultRingApp::exit);
    QMenu* edit = bar->addMenu(translated("&Edit"));
    connect(edit->addAction(translated("&Preferences...")), &QAction::triggered, this, &VaultRingApp::showPreferences);
    QMenu* help = bar->addMenu(translated("&Help"));
    connect(help->addAction(translated("&Check for Updates..")), &QAction::triggered, this,
            &VaultRingApp::checkForUpdates);
    connect(help->addAction(translated("&Harlix Tessary Help")), &QAction::triggered, this, &VaultRingApp::showHelp);
    connect(help->addAction(translated("&About")), &QAction::triggered, this, &VaultRingApp::showAbout);
    // The bridge is also the connection's context object, so the connection ends with it and the
    // raw pointer is not used afterwards.
    WebUIBridge* bridge = mBridge.get();
    connect(help->addAction(translated("&Watch Tessary Concept Video")), &QAction::triggered, bridge,
            [bridge] { emit bridge->showConceptVideo(); });
}

// This slot hides QCoreApplication::exit(int), hence the qualified call.
void VaultRingApp::exit() { QCoreApplication::exit(0); }

void VaultRingApp::showHelp() { QDesktopServices::openUrl(QUrl(helpPageUrl())); }

void VaultRingApp::showAbout() {
    AboutDialog dialog;
    dialog.exec();
}

void VaultRingApp::checkForUpdates() { mUpdateChecker->checkWithUserInterface(); }

void VaultRingApp::showPreferences() {
    PreferencesDialog dialog;
    if (dialog.exec() == QDialog::Accepted)
        PreferencesDialog::writeShellIntegrationEnabled(dialog.shellIntegrationChecked());
}

} // namespace zarv::nativeui
