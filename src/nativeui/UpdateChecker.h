#pragma once

#include "platform/SocketInterrupter.h"

#include <QObject>
#include <QString>

class QThread;

namespace zarv::nativeui {

struct FeedDownload;

// The program's update check: reads the update feed over https and tells the
// user whether a newer release exists. It downloads and runs nothing; the
// download page opens in the default browser when the user asks for it.
class UpdateChecker : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Newer, UpToDate, Failed, Refused };
    Q_ENUM(Outcome)

    explicit UpdateChecker(QObject* parent = nullptr);
    // Abandons a running check at once: its download is cut short and its
    // answer never shown.
    ~UpdateChecker() override;

    // The feed's address; only an https URL is ever requested.
    void setAppcastUrl(const QString& url);
    // Prepares the checker (the process's rejecting certificate handler);
    // checks nothing and asks nothing.
    void init();
    // Reads the feed off the GUI thread, then shows the answer in a dialog.
    void checkWithUserInterface();
    // A PEM file of CAs trusted besides the system's (tests only).
    void setCaFile(const QString& caFile) { caFile_ = caFile; }

signals:
    // After the check's dialog was closed.
    void checkFinished(zarv::nativeui::UpdateChecker::Outcome outcome, QString message);

private:
    void feedArrived(const FeedDownload& download);
    void finish(Outcome outcome, const QString& message);

    QString url_;
    QString caFile_;
    QThread* worker_ = nullptr;
    platform::SocketInterrupter download_;
};

} // namespace zarv::nativeui
