#pragma once

#include "DebugMessageCapture.h"
#include "QtTestEnvironment.h"
#include "nativeui/BrowserWindow.h"
#include "nativeui/WebSettings.h"
#include "nativeui/WebUIBridge.h"
#include "utils/RegistrySettings.h"

#include <QResource>
#include <QSignalSpy>
#include <QTest>
#include <QWebFrame>
#include <QWebView>

#include <gtest/gtest.h>

#include <memory>

namespace zarv::test {

// With "?checks" the page runs its automatic checks.
inline const QString kPackagePage = QStringLiteral("qrc:/static/vaultring/en/1/index.html?checks");

// A browser window on the stand-in package as the program makes it: the
// program's web settings and the bridge's refresh request connected.
class BrowserWindowFixture : public ::testing::Test {
protected:
    QtTestEnvironment env;
    DebugMessageCapture debug;
    std::shared_ptr<nativeui::WebUIBridge> bridge = std::make_shared<nativeui::WebUIBridge>();
    std::unique_ptr<nativeui::BrowserWindow> window;

    static void registerPackage() {
        static const bool registered = QResource::registerResource(QStringLiteral(ZARV_WEBUI_RCC));
        ASSERT_TRUE(registered);
    }

    // Opens the window on url and waits for the load.
    void open(const QString& url = kPackagePage) {
        registerPackage();
        nativeui::applyWebSettings(false);
        window = std::make_unique<nativeui::BrowserWindow>(QUrl(url), bridge);
        QObject::connect(bridge.get(), &nativeui::WebUIBridge::refreshServerAddress, window.get(),
                         &nativeui::BrowserWindow::slot_refreshServerAddress);
        QSignalSpy finished(window->webView(), &QWebView::loadFinished);
        window->show();
        ASSERT_TRUE(finished.wait(30000));
    }

    // Loads another page in the window and waits for it.
    void go(const QString& url) {
        QSignalSpy finished(window->webView(), &QWebView::loadFinished);
        window->webView()->load(QUrl(url));
        ASSERT_TRUE(finished.wait(30000));
    }

    QVariant run(const QString& script) { return window->webView()->page()->mainFrame()->evaluateJavaScript(script); }

    // The page's XMLHttpRequest (synchronous) with an "X-VR-Auth" header:
    // {status, body, auth, headers} when the reply is readable, else {error}.
    QVariantMap request(const QString& url) {
        return run(QStringLiteral(
                       "(function () { var r = new XMLHttpRequest();"
                       " try { r.open('GET', '%1', false); r.setRequestHeader('X-VR-Auth', 'page-token'); r.send(); }"
                       " catch (e) { return {error: String(e)}; }"
                       " if (r.status === 0) return {error: 'status 0'};"
                       " return {status: r.status, body: r.responseText, auth: r.getResponseHeader('X-VR-Auth'),"
                       " headers: r.getAllResponseHeaders()}; })()")
                       .arg(url))
            .toMap();
    }

    // What the page sees of the program's globals.
    QString globalType(const QString& name) { return run("typeof window." + name).toString(); }
};

} // namespace zarv::test
