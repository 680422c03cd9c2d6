/*
 * Starts the desktop program, runs its event loop and returns the exit code. A second instance
 * only wakes the running one and leaves before logging is set up. For the first instance the order
 * matters: file mask, application object, log, message handler, resources, names and web settings,
 * and only then the user interface and the update check.
 */
#include "nativeui/DesktopProgram.h"

#include "nativeui/DebugMessage.h"
#include "nativeui/FileCreationMask.h"
#include "nativeui/MessageHandler.h"
#include "nativeui/ProductWeb.h"
#include "nativeui/Resources.h"
#include "nativeui/UpdateChecker.h"
#include "nativeui/VaultRingApp.h"
#include "nativeui/WebSettings.h"
#include "utils/Folders.h"
#include "utils/Logging.h"
#include "utils/RegistrySettings.h"
#include "utils/TlsClientContext.h"

#include <QIcon>
#include <QResource>

#include <memory>

namespace zarv::nativeui {

namespace {

const QString kPackageName = QStringLiteral("resource.rcc");

} // namespace

QString configuredAppcastUrl() {
    std::string value;
    if (getUserRegistryString("appCastURL", value))
        return QString::fromStdString(value);
    return builtInAppcastUrl();
}

int runDesktopProgram(int, char** argv) {
    // Comes before the log is opened, since the mask affects only files created after it.
    usePrivateFileCreationMask();
    // QApplication keeps a reference to the count and uses the array for as long as it lives,
    // hence static storage.
    static int qtArgc = 1;
    static char* qtArgv[] = {argv[0], nullptr};
    auto app = std::make_unique<VaultRingApp>(qtArgc, qtArgv);
    if (app->isRunning()) {
        app->sendActivateMessage();
        app.reset();
        return 0;
    }

    const std::string dataPath = getDataPath();
    setupLogging("ui", getLogPath(dataPath));
    logTrace("DataPath: " + dataPath);
    // Installed after setupLogging because the handler writes to that log.
    qInstallMessageHandler(traceLogMessageHandler);
    installCertificateRejection();

    ensureResources();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/VaultringLogoAppIcon.png")));
    QApplication::setApplicationName(QCoreApplication::translate("main", "Harlix Tessary"));
    // The package is looked for next to the program, never in the working folder.
    if (!QResource::registerResource(QCoreApplication::applicationDirPath() + QLatin1Char('/') + kPackageName))
        qFatal("%s", qUtf8Printable(QStringLiteral("Failed to load external resource file: ") + kPackageName));
    // Reached only when the package is registered: qFatal does not return, and its text is in the
    // trace log by then.
    debugMessage(QStringLiteral("Loaded external resource file:") + kPackageName);

    QCoreApplication::setOrganizationName(QStringLiteral("Harlix ZARV"));
    QCoreApplication::setApplicationName(QStringLiteral("Harlix Tessary"));
    QCoreApplication::setOrganizationDomain(kProductWebHost);
    applyWebSettings(webInspectorEnabled());

    // Added before createUI so that plug-ins needed by the first page can be found there.
    QCoreApplication::addLibraryPath(QCoreApplication::applicationDirPath() + QStringLiteral("/plugins"));
    debugMessage(QStringLiteral("library paths = ") + QCoreApplication::libraryPaths().join(QStringLiteral(", ")));

    app->createUI();
    // The address is set before init so that the checker starts with the configured feed.
    app->updateChecker().setAppcastUrl(configuredAppcastUrl());
    app->updateChecker().init();

    const int code = app->exec();
    // Destroys the application while its static arguments still exist, not during static
    // destruction.
    app.reset();
    return code;
}

} // namespace zarv::nativeui
