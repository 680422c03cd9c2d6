#pragma once

#include "nativeui/LoginPreferenceStore.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace zarv::nativeui {

// The object the program's web pages see as "webuibridge": folder pickers,
// the user's folders, saved logins, per-user preferences, the default storage
// folder, a proxy id kept across page loads, a log channel and quitting. The
// page calls the slots and gets their results synchronously; it connects its
// functions to the signals, which run inside the emitting call. The order of
// the declarations below is the page's contract.
class WebUIBridge : public QObject {
    Q_OBJECT
public:
    WebUIBridge();

signals:
    void refreshServerAddress();
    void preferencesRead(QString eventName, QVariantMap result, QString status);
    void preferencesLoaded(QString eventName, QString result, QString status);
    void gotoRestoreState(QString vaultringId, QString pathName, QString fileName);
    void showConceptVideo();

public slots:
    QStringList selectFilesFoldersForBackup(QString oldPath);
    QString selectSingleFolderForBackup(QString oldPath);
    QString selectDatabaseLocation(QString oldPath);
    void setLoginPreference(QString vaultringID, int savePassword, QString userName, QString password);
    void fetchLoginPreferenceForVaultring(QString vaultringID, QString eventName);
    void fetchAllLoginPreferences(QString eventName);
    QString getUserDocumentsDirectory();
    QString getUserHomeDirectory();
    QString expandTildesInPath(QString path);
    void publishBackupPlanToOS(QString vaultringID, QString name, QString vaultringId);
    void publishListFinishedForVaultring(QString vaultringID);
    void unpublishVaultring(QString vaultringID);
    QString selectSingleFolderForRestore(QString path);
    void log(QString msg);
    void shutdownApplication();
    void storeServerProxyID(int);
    int getServerProxyID();
    QString getSuppressMachineSetupList(QString username);
    void setSuppressMachineSetupList(QString username, QString suppressList);
    void collectGarbageNow();
    bool getUserDisplayPreferenceBOOL(QString key);
    void setUserDisplayPreferenceBOOL(QString key, bool val);
    QString getUserDefaultStorageLocationDirectory();
    bool verifyPathWritable(QString path);

protected slots:
    void fireOffGC();

private:
    // A modal directory picker; "" when cancelled.
    QString pickFolder(const QString& title, const QString& startPath);

    LoginPreferenceStore mLoginStore;
    int mServerProxyID = 0;
    bool mLoggingEnabled;
};

} // namespace zarv::nativeui
