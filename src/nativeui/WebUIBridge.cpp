/*
 * Gives the web page its way to the desktop: folder pickers, stored logins, per-user settings, the
 * default storage folder and the end of the program. Picker and settings getters return their
 * answer directly, whereas the two login fetches return nothing and emit a signal with the
 * caller's eventName, the result and a status text. Logins and settings go to their stores, while
 * the proxy id is kept in memory alone.
 */
#include "nativeui/WebUIBridge.h"

#include "nativeui/DebugMessage.h"
#include "nativeui/WebSettings.h"
#include "utils/CryptoUtils.h"
#include "utils/Folders.h"
#include "utils/RegistrySettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTimer>
#include <QWebSettings>

#include <cstdint>
#include <vector>

namespace zarv::nativeui {

namespace {

const QString kSuccess = QStringLiteral("SUCCESS");
const QString kFailure = QStringLiteral("FAILURE");
const QString kDefaultStorageArea = QStringLiteral("Default Storage Area");

// Texts cross between the page and the stores as UTF-8.
std::string toStd(const QString& text) { return text.toStdString(); }
QString fromStd(const std::string& text) { return QString::fromStdString(text); }

// Digesting the user name keeps its characters out of the value's name. Names differing only in
// case, such as "Anna" and "anna", get separate lists.
std::string suppressListValueName(const QString& username) {
    std::string digest;
    sha1Hex(toStd(username), digest);
    return "machineSetupSuppressList_" + digest;
}

QString homeFolder() {
    return QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
}

// These keys are what the fetch signals carry, so vaultringID goes out as "vrID". The password is
// among them; the fetch methods log fixed texts, not the result.
QJsonObject toJson(const LoginPreference& login) {
    return QJsonObject{{"password", fromStd(login.password)},
                       {"savePassword", login.savePassword},
                       {"userName", fromStd(login.userName)},
                       {"vrID", fromStd(login.vaultringID)}};
}

} // namespace

WebUIBridge::WebUIBridge() {
    mLoggingEnabled = webInspectorEnabled();
}

// Runs a modal dialog, so the caller waits until it is closed. A start path that is empty or not a
// folder is replaced by the home folder, and cancelling gives an empty text. Links are left
// unresolved, so the path stays as the user picked it.
QString WebUIBridge::pickFolder(const QString& title, const QString& startPath) {
    const bool usable = !startPath.isEmpty() && QFileInfo(startPath).isDir();
    QFileDialog dialog(nullptr, title, usable ? startPath : homeFolder());
    dialog.setModal(true);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks | QFileDialog::DontUseNativeDialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return QDir::toNativeSeparators(dialog.selectedFiles().first());
}

QStringList WebUIBridge::selectFilesFoldersForBackup(QString oldPath) {
    log(QStringLiteral("selectFilesFoldersForBackup oldPath = ") + oldPath);
    const QString folder = pickFolder(tr("Select a folder for backup"), oldPath);
    // A cancel gives an empty list, not a list holding an empty text.
    if (folder.isEmpty())
        return {};
    log(QStringLiteral("selectFilesFoldersForBackup selected = ") + folder);
    return {folder};
}

QString WebUIBridge::selectSingleFolderForBackup(QString oldPath) {
    log(QStringLiteral("selectSingleFolderForBackup oldPath = ") + oldPath);
    const QString folder = pickFolder(tr("Select a folder for backup"), oldPath);
    log(QStringLiteral("selectSingleFolderForBackup selected = ") + folder);
    return folder;
}

QString WebUIBridge::selectDatabaseLocation(QString oldPath) {
    log(QStringLiteral("selectDatabaseLocation oldPath = ") + oldPath);
    const QString folder = pickFolder(tr("Open"), oldPath);
    log(QStringLiteral("selectDatabaseLocation selected = ") + folder);
    return folder;
}

// Any non-zero savePassword becomes true, so 1 and 2 mean the same. A failed save is logged and
// not reported to the caller.
void WebUIBridge::setLoginPreference(QString vaultringID, int savePassword, QString userName, QString password) {
    LoginPreference login{toStd(vaultringID), toStd(userName), toStd(password), savePassword != 0};
    if (!mLoginStore.save(login))
        debugMessage(QStringLiteral("error saving credentials"));
}

// Emits preferencesRead once on either outcome, so a listener waiting for eventName gets an
// answer; on failure the map is empty.
void WebUIBridge::fetchLoginPreferenceForVaultring(QString vaultringID, QString eventName) {
    LoginPreference login;
    QVariantMap result;
    QString status = kFailure;
    if (mLoginStore.load(toStd(vaultringID), login)) {
        result = toJson(login).toVariantMap();
        status = kSuccess;
    } else {
        debugMessage(QStringLiteral("error looking up credentials"));
    }
    emit preferencesRead(eventName, result, status);
}

// Answers with JSON text rather than a map. Success with no stored logins gives "[]" and a
// newline, failure gives "{}", so an empty list and an error stay distinct.
void WebUIBridge::fetchAllLoginPreferences(QString eventName) {
    std::vector<LoginPreference> logins;
    QString result = QStringLiteral("{}");
    QString status = kFailure;
    if (mLoginStore.loadAll(logins)) {
        QJsonArray list;
        for (const LoginPreference& login : logins)
            list.append(toJson(login));
        result = QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)) + QLatin1Char('\n');
        status = kSuccess;
    } else {
        debugMessage(QStringLiteral("error looking up all credentials"));
    }
    emit preferencesLoaded(eventName, result, status);
}

QString WebUIBridge::getUserDocumentsDirectory() {
    const QString folder =
        QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    log(QStringLiteral("getUserDocumentsDirectory = ") + folder);
    return folder;
}

QString WebUIBridge::getUserHomeDirectory() {
    const QString folder = homeFolder();
    log(QStringLiteral("getUserHomeDirectory = ") + folder);
    return folder;
}

QString WebUIBridge::expandTildesInPath(QString path) { return path; }

void WebUIBridge::publishBackupPlanToOS(QString, QString, QString) {}

void WebUIBridge::publishListFinishedForVaultring(QString) {}

void WebUIBridge::unpublishVaultring(QString) {}

QString WebUIBridge::selectSingleFolderForRestore(QString path) {
    return pickFolder(tr("Select a folder for restore"), path);
}

// The flag is read in the constructor, so a changed setting takes effect with the next bridge.
// Failures elsewhere call debugMessage() directly and don't depend on it.
void WebUIBridge::log(QString msg) {
    if (mLoggingEnabled)
        debugMessage(QStringLiteral("web: ") + msg);
}

void WebUIBridge::shutdownApplication() {
    debugMessage(QStringLiteral("webuibridge shutdownApplication called"));
    // This asks the event loop to end, so the call still returns to its caller first.
    QCoreApplication::exit(0);
}

void WebUIBridge::storeServerProxyID(int proxyId) {
    if (mLoggingEnabled)
        debugMessage(QStringLiteral("webuibridge storeServerProxyID called, proxyId = ") + QString::number(proxyId));
    mServerProxyID = proxyId;
}

int WebUIBridge::getServerProxyID() {
    if (mLoggingEnabled)
        debugMessage(QStringLiteral("webuibridge getServerProxyID called, returning mServerProxyID = ") +
                     QString::number(mServerProxyID));
    return mServerProxyID;
}

QString WebUIBridge::getSuppressMachineSetupList(QString username) {
    std::string list;
    if (!getUserRegistryString(suppressListValueName(username), list))
        return QString();
    return fromStd(list);
}

void WebUIBridge::setSuppressMachineSetupList(QString username, QString suppressList) {
    setUserRegistryString(suppressListValueName(username), toStd(suppressList));
}

// Posted to the event loop, so the collection does not run inside the call that asked for it.
void WebUIBridge::collectGarbageNow() { QTimer::singleShot(0, this, &WebUIBridge::fireOffGC); }

// Any non-zero number counts as true, unlike webInspectorEnabled(), which wants exactly 1; a value
// that can't be read is false.
bool WebUIBridge::getUserDisplayPreferenceBOOL(QString key) {
    std::uint16_t value = 0;
    return getUserRegistryWord(toStd(key), value) && value != 0;
}

void WebUIBridge::setUserDisplayPreferenceBOOL(QString key, bool val) {
    setUserRegistryWord(toStd(key), val ? 1 : 0);
}

// Makes the folder on first use; failure gives an empty text. The fallback base after an empty
// getCommonDataPath() serves the log line alone. An existing folder is left as it is, permissions
// included.
QString WebUIBridge::getUserDefaultStorageLocationDirectory() {
    const std::string common = getCommonDataPath();
    // An empty text means the all-users folder itself could not be made.
    const QString base = fromStd(common.empty() ? getCommonAppDataFolder() + "/Harlix/Tessary/" : common);
    QDir folder(base);
    // Made 0755 whatever the umask: other users may see it; letting them
    // write to it is an installer's business.
    if (common.empty() ||
        (!folder.exists(kDefaultStorageArea) && makeSharedFolder(common, toStd(kDefaultStorageArea)).empty())) {
        debugMessage(QStringLiteral("getUserDefaultStorageLocationDirectory, mkpath for path = ") + base +
                     QStringLiteral(" failed"));
        return QString();
    }
    // exists() is also true for a plain file of that name; cd() catches that case.
    if (!folder.cd(kDefaultStorageArea)) {
        debugMessage(QStringLiteral("getUserDefaultStorageLocationDirectory, cd failed for dir = ") +
                     kDefaultStorageArea);
        return QString();
    }
    const QString path = folder.absolutePath();
    debugMessage(QStringLiteral("getUserDefaultStorageLocationDirectory() = ") + path);
    return path;
}

bool WebUIBridge::verifyPathWritable(QString path) {
    // This also rejects an empty path, which would otherwise put the probe in the root folder.
    if (!QFileInfo(path).isDir()) {
        debugMessage(QStringLiteral("Path: ") + QFileInfo(path).absoluteFilePath() +
                     QStringLiteral(" does not exist, returning false"));
        return false;
    }
    // Creating a file also detects what permission bits don't show, such as a read-only mount. The
    // X's become a unique name, so no existing file is touched, and the probe is deleted when it
    // goes out of scope.
    QTemporaryFile probe(path + QStringLiteral("/HarlixTessaryTestXXXXXX"));
    if (!probe.open()) {
        debugMessage(QStringLiteral("cannot create temporary file in path ") + path);
        return false;
    }
    return true;
}

// The engine's own collector (DumpRenderTreeSupportQt) is not exported by the
// installed QtWebKit; clearing its memory caches runs a full collection.
void WebUIBridge::fireOffGC() { QWebSettings::clearMemoryCaches(); }

} // namespace zarv::nativeui
