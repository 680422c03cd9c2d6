/*
 * Shows a web page in a WebKit view and decides, from the address of the document in the main
 * frame, whether that page gets the bridge object and the start-up variables. The constructor sets
 * the proxy rule, starts the load and connects the signals. From then on each cleared script world
 * leads to loadObjectToJavaScriptWindow, while a changed server address goes into the page already
 * loaded. The page and the view are both released by the destructor in a fixed order; the bridge
 * is shared with the caller.
 */
#include "nativeui/BrowserWindow.h"

#include "nativeui/DebugMessage.h"
#include "nativeui/LoopbackProxyFactory.h"
#include "nativeui/ServerAddress.h"
#include "nativeui/WebPage.h"
#include "nativeui/WebUIBridge.h"
#include "nativeui/WindowGeometry.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWebFrame>
#include <QWebSecurityOrigin>
#include <QWebView>

namespace zarv::nativeui {

namespace {

// Only the program's own package gets the bridge: it hands out saved
// passwords and writes settings.
bool isPackageDocument(QWebFrame* frame) {
    // The address and the security origin must both be "qrc"; one of the two is not enough. An
    // https page fails on the first test.
    return frame->url().scheme() == QLatin1String("qrc") &&
           frame->securityOrigin().scheme() == QLatin1String("qrc");
}

} // namespace

BrowserWindow::BrowserWindow(const QUrl& url, std::shared_ptr<WebUIBridge> bridge)
    : QFrame(nullptr), mView(new QWebView(nullptr)), mPage(std::make_unique<WebPage>(nullptr)),
      mBridge(std::move(bridge)) {
    setFrameStyle(QFrame::Box | QFrame::Raised);
    // Set before the load below so that the first request already follows the rule. It applies to
    // the whole application, not just to this window.
    useSystemProxiesExceptLoopback();
    mView->setPage(mPage.get());
    debugMessage(QStringLiteral("Loading url ") + url.toString());
    mView->load(url);
    connect(mView, &QWebView::titleChanged, this, &BrowserWindow::adjustTitle);
    connect(mView, &QWebView::loadFinished, this, &BrowserWindow::finishLoading);
    connect(this, &BrowserWindow::reload, mView, &QWebView::reload);
    setMinimumHeight(kWindowRectangle.height());
    setMinimumWidth(kWindowRectangle.width());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mView);
    // A new document starts with a fresh script world, so whatever was added to the previous one
    // is gone and has to be added again on this signal.
    connect(mPage->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this,
            &BrowserWindow::loadObjectToJavaScriptWindow);
}

BrowserWindow::~BrowserWindow() {
    // The page goes first: its plug-in widgets live in the view.
    mPage.reset();
    // The layout made the view a child of this frame. Deleting it here takes it out of the
    // children, so the base destructor does not delete it a second time.
    delete mView;
}

void BrowserWindow::focusInEvent(QFocusEvent*) { mView->setFocus(Qt::OtherFocusReason); }

void BrowserWindow::loadObjectToJavaScriptWindow() {
    debugMessage(QStringLiteral("BrowserWindow loadObjectToJavaScriptWindow() called"));
    QWebFrame* frame = mPage->mainFrame();
    if (!isPackageDocument(frame)) {
        debugMessage(QStringLiteral("not a page of the web package, no webuibridge: ") + frame->url().toString());
        return;
    }
    // The frame gets a plain pointer and no ownership; mBridge keeps the object alive while the
    // page can call it.
    frame->addToJavaScriptWindowObject(QStringLiteral("webuibridge"), mBridge.get());
    const QString script =
        QStringLiteral("LOOK_AND_FEEL = 'windows'; NATIVEUI_ENABLED = true; SERVER_ADDRESS = '%1';").arg(getServerAddress());
    debugMessage(QStringLiteral("loading javascript variables : ") + script);
    frame->evaluateJavaScript(script);
}

void BrowserWindow::slot_refreshServerAddress() {
    QWebFrame* frame = mPage->mainFrame();
    const QString script = QStringLiteral("SERVER_ADDRESS = '%1';").arg(getServerAddress());
    debugMessage(QStringLiteral("slot_refreshServerAddress, ") + script);
    // Another page is left alone. A package page loaded later reads the current address in
    // loadObjectToJavaScriptWindow, so nothing is lost by skipping.
    if (isPackageDocument(frame))
        frame->evaluateJavaScript(script);
}

void BrowserWindow::adjustTitle() { setWindowTitle(mView->title()); }

void BrowserWindow::finishLoading(bool) { adjustTitle(); }

void BrowserWindow::viewSource() {
    // Requests the address again instead of reading the document, so changes made by scripts do
    // not show in the result.
    QNetworkReply* reply = mPage->networkAccessManager()->get(QNetworkRequest(mView->url()));
    connect(reply, &QNetworkReply::finished, this, &BrowserWindow::slotSourceDownloaded);
}

void BrowserWindow::slotSourceDownloaded() {
    // sender() is set only while a signal is being delivered; a direct call of this slot ends
    // here.
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    auto* editor = new QPlainTextEdit(nullptr);
    // The editor has no parent, so closing its window is what frees it.
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->show();
    editor->setPlainText(QString::fromLatin1(reply->readAll()));
    // The reply is still emitting its signal at this point and must not be deleted directly.
    reply->deleteLater();
}

// Relies on the page having defined "$", as do the two methods below.
void BrowserWindow::removeInlineFrames() { mPage->mainFrame()->evaluateJavaScript(QStringLiteral("$('iframe').remove()")); }

void BrowserWindow::removeObjectElements() { mPage->mainFrame()->evaluateJavaScript(QStringLiteral("$('object').remove()")); }

void BrowserWindow::removeEmbeddedElements() { mPage->mainFrame()->evaluateJavaScript(QStringLiteral("$('embed').remove()")); }

} // namespace zarv::nativeui
