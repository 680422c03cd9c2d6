#pragma once

#include "nativeui/WebUIBridge.h"

#include <QResource>
#include <QSignalSpy>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QWebFrame>
#include <QWebView>

#include <gtest/gtest.h>

namespace zarv::test {

// The stand-in web package's page in a web view, with the bridge added as
// "webuibridge" at every javaScriptWindowObjectCleared, as the browser window
// does it.
class BridgePage {
public:
    explicit BridgePage(nativeui::WebUIBridge& bridge) {
        static const bool registered = QResource::registerResource(QStringLiteral(ZARV_WEBUI_RCC));
        EXPECT_TRUE(registered);
        QWebFrame* frame = view.page()->mainFrame();
        QObject::connect(frame, &QWebFrame::javaScriptWindowObjectCleared, [frame, &bridge] {
            frame->addToJavaScriptWindowObject(QStringLiteral("webuibridge"), &bridge);
        });
        load();
    }

    void load() {
        QSignalSpy finished(&view, &QWebView::loadFinished);
        view.load(QUrl(QStringLiteral("qrc:/static/vaultring/en/1/index.html?checks")));
        ASSERT_TRUE(finished.wait(30000));
        ASSERT_TRUE(finished.first().first().toBool());
    }

    QVariant run(const QString& script) { return view.page()->mainFrame()->evaluateJavaScript(script); }
    // The last event the page's signal handlers recorded: {signal, args}.
    QVariantMap lastEvent() { return run(QStringLiteral("standIn.events[standIn.events.length - 1]")).toMap(); }

    QWebView view;
};

} // namespace zarv::test
