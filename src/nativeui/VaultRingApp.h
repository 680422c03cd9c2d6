#pragma once

#include <QApplication>
#include <QString>

#include <memory>

class QLocalServer;

namespace zarv::nativeui {

class BrowserWindow;
class InstanceLock;
class UpdateChecker;
class WebUIBridge;
class ZvrMainWindow;

// The desktop program's application: one instance per user (the instance
// lock); the first listens for activation and restore messages on its
// private local socket, a later one only asks it to come forward.
class VaultRingApp : public QApplication {
    Q_OBJECT
public:
    VaultRingApp(int& argc, char** argv);
    ~VaultRingApp() override;
    VaultRingApp(const VaultRingApp&) = delete;
    VaultRingApp& operator=(const VaultRingApp&) = delete;

    bool isRunning() const { return mRunning; }
    // Second instance only: asks the first to come forward. True when the
    // activation was written.
    bool sendActivateMessage();
    void createUI();
    void createMenus();
    // The update check the Help menu runs; set up by the program's start.
    UpdateChecker& updateChecker() { return *mUpdateChecker; }

    ZvrMainWindow* mainWindow() const { return mMainWindow.get(); }
    BrowserWindow* browserWindow() const { return mBrowserWindow.get(); }
    WebUIBridge* bridge() const { return mBridge.get(); }

    // "<runtime folder>/VaultringUI", where the first instance listens.
    static QString activationSocketPath();

public slots:
    void receiveMessage();
    void exit();
    void showHelp();
    void showAbout();
    void checkForUpdates();
    void showPreferences();

private:
    void activateMainWindow();

    QString mStartUrl;
    std::shared_ptr<WebUIBridge> mBridge;
    std::shared_ptr<ZvrMainWindow> mMainWindow;
    std::shared_ptr<BrowserWindow> mBrowserWindow;
    bool mRunning = false;
    std::shared_ptr<InstanceLock> mInstanceLock;
    std::shared_ptr<QLocalServer> mPipeServer;
    std::unique_ptr<UpdateChecker> mUpdateChecker;
};

} // namespace zarv::nativeui
