/*
 * Fetches the update feed on a worker thread and brings the result back to the object's own
 * thread, where versions are compared and dialogs shown. checkWithUserInterface() starts the
 * worker, whose last step queues feedArrived(); that either offers the newer release itself or
 * hands over to finish(). A non-null worker_ marks a check in progress. Past the guard against a
 * second check, each path ends in one checkFinished signal, unless the object is destroyed first.
 */
#include "nativeui/UpdateChecker.h"

#include "nativeui/Appcast.h"
#include "nativeui/DebugMessage.h"
#include "nativeui/FeedDownload.h"
#include "utils/BuildConstants.h"
#include "utils/TlsClientContext.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QUrl>

namespace zarv::nativeui {

namespace {

const QString kDialogTitle = QStringLiteral("Harlix Tessary Update");

bool isHttpsUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

} // namespace

UpdateChecker::UpdateChecker(QObject* parent) : QObject(parent) { qRegisterMetaType<Outcome>(); }

// The worker uses this object and download_, so it must have ended before they go. A feedArrived()
// call it has already queued is dropped with the object.
UpdateChecker::~UpdateChecker() {
    if (worker_) {
        download_.interrupt();
        worker_->wait();
        delete worker_;
    }
}

void UpdateChecker::setAppcastUrl(const QString& url) { url_ = url; }

void UpdateChecker::init() { installCertificateRejection(); }

void UpdateChecker::checkWithUserInterface() {
    if (worker_) {
        debugMessage(QStringLiteral("an update check is already running"));
        return;
    }
    // A refusal needs no worker, so checkFinished is emitted before this method returns.
    if (!isHttpsUrl(url_)) {
        finish(Outcome::Refused, QStringLiteral("The update feed address is not an https URL: \"%1\"").arg(url_));
        return;
    }
    debugMessage(QStringLiteral("checking for updates at ") + url_);
    // Copies for the worker, since the setters may change the members while it runs.
    const QString url = url_;
    const QString caFile = caFile_;
    download_.reset();
    worker_ = QThread::create([this, url, caFile] {
        const FeedDownload download = downloadFeed(url, caFile, download_);
        QMetaObject::invokeMethod(this, [this, download] { feedArrived(download); }, Qt::QueuedConnection);
    });
    worker_->start();
}

void UpdateChecker::feedArrived(const FeedDownload& download) {
    // The queued call is the worker's last step, so this wait is short. worker_ is cleared before
    // a dialog opens, because the dialog's event loop can start the next check.
    worker_->wait();
    delete worker_;
    worker_ = nullptr;
    if (!download.ok) {
        finish(Outcome::Failed, download.error);
        return;
    }
    AppcastItem newest;
    QString error;
    if (!readNewestAppcastItem(download.body, newest, error)) {
        finish(Outcome::Failed, error);
        return;
    }
    const QString current = QString::fromLatin1(kProductVersion);
    const std::optional<int> order = compareVersions(newest.version, current);
    if (!order) {
        finish(Outcome::Failed, QStringLiteral("the feed's version \"%1\" is not a version").arg(newest.version));
        return;
    }
    if (*order <= 0) {
        finish(Outcome::UpToDate, QStringLiteral("Harlix Tessary %1 is up to date.").arg(current));
        return;
    }
    // Checked only for a release that would be offered, because this link is handed to the
    // browser.
    if (!isHttpsUrl(newest.link)) {
        finish(Outcome::Failed, QStringLiteral("the download page of version %1 is not an https link").arg(newest.version));
        return;
    }
    QMessageBox box(QMessageBox::Information, kDialogTitle,
                    QStringLiteral("Harlix Tessary %1 is available. You have %2.").arg(newest.version, current));
    // The feed's texts are shown as they are: no markup, no links of the feed's own.
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(newest.notes + QStringLiteral("\n\nDownload page: ") + newest.link);
    // setInformativeText() creates this label, so the lookup has to follow it.
    if (auto* informative = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    QPushButton* open = box.addButton(QStringLiteral("Open Download Page"), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Close);
    box.exec();
    if (box.clickedButton() == open)
        QDesktopServices::openUrl(QUrl(newest.link));
    debugMessage(QStringLiteral("update check: version ") + newest.version + QStringLiteral(" offered at ") + newest.link);
    emit checkFinished(Outcome::Newer, newest.link);
}

void UpdateChecker::finish(Outcome outcome, const QString& message) {
    if (outcome == Outcome::UpToDate) {
        debugMessage(QStringLiteral("update check: ") + message);
        QMessageBox box(QMessageBox::Information, kDialogTitle, message, QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    } else {
        const QString text = QStringLiteral("The update check failed: ") + message;
        debugMessage(text);
        QMessageBox box(QMessageBox::Warning, kDialogTitle, text, QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
    emit checkFinished(outcome, message);
}

} // namespace zarv::nativeui
