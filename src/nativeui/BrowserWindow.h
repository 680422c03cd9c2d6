#pragma once

#include <QFrame>
#include <QUrl>

#include <memory>

class QWebView;

namespace zarv::nativeui {

class WebPage;
class WebUIBridge;

// The frame holding the web view that shows the program's pages. At every
// load of a page of the web package (scheme "qrc") it hands the page the
// bridge "webuibridge" and the globals LOOK_AND_FEEL, NATIVEUI_ENABLED and
// SERVER_ADDRESS before the page's own scripts run; other pages get neither.
class BrowserWindow : public QFrame {
    Q_OBJECT
public:
    BrowserWindow(const QUrl& url, std::shared_ptr<WebUIBridge> bridge);
    ~BrowserWindow() override;
    BrowserWindow(const BrowserWindow&) = delete;
    BrowserWindow& operator=(const BrowserWindow&) = delete;

    QWebView* webView() const { return mView; }

protected:
    void focusInEvent(QFocusEvent* event) override;

signals:
    void reload();

public slots:
    void slot_refreshServerAddress();

protected slots:
    void adjustTitle();
    void finishLoading(bool);
    void viewSource();
    void slotSourceDownloaded();
    void removeInlineFrames();
    void removeObjectElements();
    void removeEmbeddedElements();
    void loadObjectToJavaScriptWindow();

private:
    QWebView* mView;
    std::unique_ptr<WebPage> mPage;
    std::shared_ptr<WebUIBridge> mBridge;
};

} // namespace zarv::nativeui
