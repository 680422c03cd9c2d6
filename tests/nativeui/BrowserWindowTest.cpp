// The browser window with the stand-in package: globals, the bridge only for
// the package's own pages, the agent's address, plug-ins and the offered slots.
#include "BrowserWindowFixture.h"
#include "LoopbackResponder.h"
#include "Screenshots.h"
#include "nativeui/LoopbackProxyFactory.h"
#include "nativeui/PhononMovieView.h"
#include "nativeui/WebPage.h"

#include <QApplication>
#include <QFile>
#include <QMetaMethod>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <phonon/MediaObject>
#include <phonon/SeekSlider>

namespace {

using zarv::test::BrowserWindowFixture;
using zarv::test::kPackagePage;

class BrowserWindowTest : public BrowserWindowFixture {};

// The port is stored before open(), because the window writes SERVER_ADDRESS into the page while
// it loads. The test then takes one window through three stages: the first load, a port change
// without a reload, and a reload.
TEST_F(BrowserWindowTest, PageGetsGlobalsAndFollowsThePort) {
    ASSERT_TRUE(zarv::savePortNumber(8080));
    open();
    EXPECT_EQ(run("SERVER_ADDRESS").toString(), "http://127.0.0.1:8080");
    EXPECT_EQ(run("LOOK_AND_FEEL").toString(), "windows");
    EXPECT_EQ(run("NATIVEUI_ENABLED"), QVariant(true));
    EXPECT_EQ(run("document.getElementById('banner').className").toString(), "passed")
        << run("document.getElementById('banner').textContent").toString().toStdString();
    EXPECT_TRUE(zarv::test::saveScreenshot(*window, "BrowserWindow-stand-in-page"));
    EXPECT_TRUE(debug.has("zvrbackup server address = http://127.0.0.1:8080"));
    EXPECT_TRUE(debug.has("BrowserWindow loadObjectToJavaScriptWindow() called"));
    EXPECT_TRUE(debug.has("loading javascript variables : LOOK_AND_FEEL = 'windows'; NATIVEUI_ENABLED = true; "
                          "SERVER_ADDRESS = 'http://127.0.0.1:8080';"));

    // A new port reaches the page on its refresh request, without a reload.
    run("window.stillTheSameDocument = true");
    ASSERT_TRUE(zarv::savePortNumber(8081));
    // The script call emits the bridge's signal, which open() connected to the window's
    // slot_refreshServerAddress. Both objects live in this thread, so the slot runs before run()
    // returns, and the next line can expect port 8081 without waiting.
    run("webuibridge.refreshServerAddress()");
    EXPECT_EQ(run("SERVER_ADDRESS").toString(), "http://127.0.0.1:8081");
    // The marker is a plain property of the page's window object, so it would be lost if the
    // refresh had loaded a new document.
    EXPECT_EQ(run("window.stillTheSameDocument"), QVariant(true));
    EXPECT_TRUE(debug.has("slot_refreshServerAddress, SERVER_ADDRESS = 'http://127.0.0.1:8081';"));

    // The proxy id outlives a reload; the reloaded page gets the globals again.
    run("webuibridge.storeServerProxyID(7)");
    // The spy has to exist before the reload starts, since it records only signals emitted after
    // it was made.
    QSignalSpy finished(window->webView(), &QWebView::loadFinished);
    emit window->reload();
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_EQ(run("window.stillTheSameDocument").toString(), "");
    // The 7 is kept by the bridge, a C++ object that the fixture holds through a shared pointer,
    // and not by the script objects that go away with the old document.
    EXPECT_EQ(run("webuibridge.getServerProxyID()").toInt(), 7);
    EXPECT_EQ(run("SERVER_ADDRESS").toString(), "http://127.0.0.1:8081");
}

// Nothing stores a port here, and the page still gets a complete address, with 0 in the port's
// place.
TEST_F(BrowserWindowTest, WithoutPortNumberThePortIsZero) {
    open();
    EXPECT_EQ(run("SERVER_ADDRESS").toString(), "http://127.0.0.1:0");
}

// For each foreign page the window goes there, finds none of the four globals, and comes back to
// find them again. The last part puts the package page inside itself as a frame, to show that the
// address of a page alone doesn't earn it the bridge.
TEST_F(BrowserWindowTest, OnlyThePackagesMainFrameGetsTheBridge) {
    zarv::test::LoopbackResponder responder;
    QTemporaryDir folder;
    const QString filePage = folder.filePath("page.html");
    QFile file(filePage);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<!DOCTYPE html><html><body><p>a local file</p></body></html>");
    // Closing writes out what QFile still buffers, so the web view reads the whole page.
    file.close();
    open();
    const QStringList globals{"webuibridge", "SERVER_ADDRESS", "LOOK_AND_FEEL", "NATIVEUI_ENABLED"};
    // Without this check, the "undefined" results below would also pass in a window that never
    // adds the bridge at all.
    ASSERT_EQ(globalType("webuibridge"), "object");

    // One page comes over http from the responder and the other from a file: address, so both
    // kinds of foreign origin are covered.
    for (const QString& other : {QString::fromStdString(responder.pageUrl()), QUrl::fromLocalFile(filePage).toString()}) {
        SCOPED_TRACE(other.toStdString());
        go(other);
        for (const QString& name : globals)
            EXPECT_EQ(globalType(name), "undefined") << name.toStdString();
        // Back on the package page, both are there again.
        QSignalSpy finished(window->webView(), &QWebView::loadFinished);
        // Going back through the history also returns the window to the package page, so the next
        // round starts from the same place as the first.
        window->webView()->back();
        ASSERT_TRUE(finished.wait(30000));
        EXPECT_EQ(window->webView()->url().toString(), kPackagePage);
        EXPECT_EQ(globalType("webuibridge"), "object");
        EXPECT_EQ(globalType("SERVER_ADDRESS"), "string");
        EXPECT_EQ(globalType("NATIVEUI_ENABLED"), "boolean");
    }

    // A frame inside the package page, even one of the package, gets nothing.
    run("window.frameLoaded = false; var f = document.createElement('iframe');"
        "f.onload = function () { window.frameLoaded = true; };"
        "f.src = '" + kPackagePage + "'; document.body.appendChild(f);");
    // run() returns as soon as the frame is added, while the frame's page still loads. Its onload
    // handler sets the flag that is polled here.
    ASSERT_TRUE(QTest::qWaitFor([&] { return run("window.frameLoaded").toBool(); }, 30000));
    EXPECT_EQ(run("typeof window.frames[0].webuibridge").toString(), "undefined");
    EXPECT_EQ(run("typeof window.frames[0].SERVER_ADDRESS").toString(), "undefined");
    // This is the framed page's own report. It shows that its script did run and missed the
    // bridge, which an empty or failed frame could not show.
    EXPECT_EQ(run("window.frames[0].document.getElementById('banner').textContent").toString(), "no webuibridge");
    // Loading the frame must not take the bridge away from the page around it.
    EXPECT_EQ(globalType("webuibridge"), "object");
}

// The page's origin is qrc: and the responder's is http:, so this is a cross-origin request with a
// header of its own. The test shows that the reply and its X-VR-Auth header are readable even
// though no Access-Control header comes with them.
TEST_F(BrowserWindowTest, PackagePageReachesTheLoopbackWithoutCors) {
    zarv::test::LoopbackResponder responder;
    ASSERT_TRUE(zarv::savePortNumber(responder.port()));
    // A proxy that is not there: loopback requests must not use it.
    qputenv("http_proxy", "http://127.0.0.1:9");
    open();
    const QVariantMap reply = request(run("SERVER_ADDRESS").toString() + "/vrapi/status");
    // The variable belongs to the whole process, so it is removed before the checks that can end
    // the test early; otherwise later tests would run with the missing proxy.
    qunsetenv("http_proxy");
    // request() returns only an error entry when the reply can't be read, so the checks below
    // would be comparing absent values.
    ASSERT_FALSE(reply.contains("error")) << reply["error"].toString().toStdString();
    EXPECT_EQ(reply["status"].toInt(), 200);
    EXPECT_EQ(reply["body"].toString(), zarv::test::LoopbackResponder::kBody);
    EXPECT_EQ(reply["auth"].toString(), zarv::test::LoopbackResponder::kToken);
    EXPECT_TRUE(reply["headers"].toString().contains("X-VR-Auth", Qt::CaseInsensitive));
    EXPECT_FALSE(reply["headers"].toString().contains("Access-Control", Qt::CaseInsensitive));
    const auto requests = responder.requests();
    // The X-VR-Auth header would normally make a cross-origin request send an OPTIONS preflight
    // first. Exactly one request, and that a GET, shows there was none.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/vrapi/status");
    EXPECT_EQ(requests[0].header("X-VR-Auth"), "page-token");
}

// The page is loaded without "?checks", first with a responder at the stored port and then with
// nobody there.
TEST_F(BrowserWindowTest, AsShownToAUserThePageRunsNoChecksAndSaysWhetherTheAgentAnswers) {
    const QString plainPage = QStringLiteral("qrc:/static/vaultring/en/1/index.html");
    // The number has to outlive the block below: the responder is destroyed at its closing brace,
    // and the second half needs the port it has just given up.
    std::uint16_t closedPort = 0;
    {
        zarv::test::LoopbackResponder agent;
        closedPort = agent.port();
        ASSERT_TRUE(zarv::savePortNumber(agent.port()));
        open(plainPage);
        const QString expected = "The agent is reachable at http://127.0.0.1:" + QString::number(agent.port()) + ".";
        // The text is polled because the page may learn whether the agent answers only after
        // loadFinished.
        EXPECT_TRUE(QTest::qWaitFor([&] { return run("document.getElementById('agent').textContent") == expected; },
                                    10000))
            << run("document.getElementById('agent').textContent").toString().toStdString();
        EXPECT_EQ(agent.requests().size(), 1u);
    }
    EXPECT_TRUE(run("document.getElementById('about').textContent").toString().contains("stand-in for the program's web package"));
    for (const char* result : {"failedChecks", "getSuppressMachineSetupList", "getUserDefaultStorageLocationDirectory"})
        EXPECT_FALSE(run(QString("'%1' in standIn.results").arg(result)).toBool()) << result << ": a check ran";
    EXPECT_TRUE(run("document.getElementById('banner').hidden").toBool());
    EXPECT_EQ(run("document.getElementById('movie')").toString(), "");

    // With nobody at the address.
    go(plainPage);
    // The stored port hasn't changed, so the newly loaded page asks at the same address as before
    // and must now report the opposite.
    const QString expected = "The agent is not reachable at http://127.0.0.1:" + QString::number(closedPort) + ".";
    EXPECT_TRUE(QTest::qWaitFor([&] { return run("document.getElementById('agent').textContent") == expected; }, 10000))
        << run("document.getElementById('agent').textContent").toString().toStdString();
}

// One responder serves the foreign page and the other is the target. Their ports differ, so they
// are different origins, and the requests that fetch the page don't mix with those counted at the
// target.
TEST_F(BrowserWindowTest, OtherPagesGetNoReadableReplyFromTheLoopback) {
    zarv::test::LoopbackResponder api;
    zarv::test::LoopbackResponder pages;
    QTemporaryDir folder;
    QFile file(folder.filePath("page.html"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<!DOCTYPE html><html><body>local</body></html>");
    file.close();
    open();
    const QString target = QString::fromStdString(api.origin()) + "/vrapi/status";
    for (const QString& page : {QString::fromStdString(pages.pageUrl()), QUrl::fromLocalFile(file.fileName()).toString()}) {
        SCOPED_TRACE(page.toStdString());
        go(page);
        const QVariantMap reply = request(target);
        EXPECT_TRUE(reply.contains("error")) << reply["body"].toString().toStdString();
    }
    // The target may see a preflight because of the X-VR-Auth header, so the list needn't be
    // empty. Only a GET would mean that the real request went out.
    for (const auto& received : api.requests())
        EXPECT_NE(received.method, "GET") << "the page of another origin had its request sent";
}

// The environment names a proxy so that the two outcomes can be told apart; with none set, the
// outside host could go direct as well.
TEST(LoopbackProxyFactoryTest, OnlyLoopbackGoesDirect) {
    qputenv("http_proxy", "http://127.0.0.1:9");
    zarv::nativeui::LoopbackProxyFactory factory;
    for (const char* host : {"127.0.0.1", "127.3.2.1", "[::1]", "localhost", "LocalHost"}) {
        const auto proxies = factory.queryProxy(QNetworkProxyQuery(QUrl(QString("http://%1:80/").arg(host))));
        ASSERT_FALSE(proxies.isEmpty());
        EXPECT_EQ(proxies.first().type(), QNetworkProxy::NoProxy) << host;
    }
    const auto proxies = factory.queryProxy(QNetworkProxyQuery(QUrl("http://example.org/")));
    ASSERT_FALSE(proxies.isEmpty());
    EXPECT_EQ(proxies.first().type(), QNetworkProxy::HttpProxy);
    // Port 9 ties the answer to the proxy from the environment, and not just to some proxy.
    EXPECT_EQ(proxies.first().port(), 9);
    qunsetenv("http_proxy");
}

// One call of createPlugin and its result. names and values are parallel lists, matched by
// position like the attributes of an object element. minimum counts only when widget is true.
struct PluginCase {
    const char* classId;
    QStringList names;
    QStringList values;
    bool widget;
    QSize minimum;
};

TEST(WebPageTest, PluginsForTheMovieViewOnly) {
    zarv::test::QtTestEnvironment env;
    // "abc" is no number and gives a width of 0, as does a height that isn't given. Of the two
    // widths 300 and 500 the first one holds. The class id must match in case, so
    // "phononmovieview" yields nothing.
    const PluginCase cases[] = {
        {"PhononMovieView", {"width", "height"}, {"640", "360"}, true, {640, 360}},
        {"PhononMovieView", {"width"}, {"abc"}, true, {0, 0}},
        {"PhononMovieView", {"width", "height", "width"}, {"300", "200", "500"}, true, {300, 200}},
        {"phononmovieview", {"width"}, {"640"}, false, {}},
        {"QLabel", {}, {}, false, {}},
    };
    zarv::nativeui::WebPage page;
    for (const PluginCase& c : cases) {
        SCOPED_TRACE(std::string(c.classId) + " " + c.values.join(",").toStdString());
        // The pointer owns what the page makes and deletes it at the end of each round; the page
        // is shared by all rounds.
        std::unique_ptr<QObject> made(page.createPlugin(c.classId, QUrl(), c.names, c.values));
        EXPECT_EQ(made != nullptr, c.widget);
        if (!made)
            continue;
        auto* view = qobject_cast<zarv::nativeui::PhononMovieView*>(made.get());
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->minimumSize(), c.minimum);
    }
}

// The test never calls for playback: making and showing the view must be enough. The seek slider
// is used to reach the media object, whose state tells whether the movie plays.
TEST(WebPageTest, MovieViewPlaysAtItsSize) {
    zarv::test::QtTestEnvironment env;
    zarv::nativeui::WebPage page;
    std::unique_ptr<QObject> made(page.createPlugin("PhononMovieView", QUrl(), {"width", "height"}, {"640", "360"}));
    auto* view = qobject_cast<QWidget*>(made.get());
    ASSERT_NE(view, nullptr);
    view->show();
    auto* slider = view->findChild<Phonon::SeekSlider*>();
    ASSERT_NE(slider, nullptr);
    ASSERT_NE(slider->mediaObject(), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return slider->mediaObject()->state() == Phonon::PlayingState; }, 20000));
    // The given size is a minimum, so the shown view may be larger but not smaller.
    EXPECT_GE(view->width(), 640);
    EXPECT_GE(view->height(), 360);
}

TEST_F(BrowserWindowTest, OfferedSlotsTitleAndSize) {
    open();
    EXPECT_EQ(window->windowTitle(), "Harlix Tessary stand-in page");
    EXPECT_EQ(window->minimumSize(), QSize(990, 680));
    // The page embeds the movie view through the web page.
    EXPECT_NE(window->webView()->findChild<zarv::nativeui::PhononMovieView*>(), nullptr);

    // The slots are called by name through the meta-object, so a renamed slot would show up only
    // at run time.
    QMetaObject::invokeMethod(window.get(), "viewSource");
    QPlainTextEdit* source = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The source opens as a top-level window of its own, so it is looked for among the
            // application's windows and not below the browser window.
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* editor = qobject_cast<QPlainTextEdit*>(widget); editor && editor->isVisible())
                    source = editor;
            return source != nullptr;
        },
        10000));
    EXPECT_TRUE(source->toPlainText().contains("<title>Harlix Tessary stand-in page</title>"));
    // With this attribute the editor is deleted once it closes, so source must not be used after
    // the close() below.
    EXPECT_TRUE(source->testAttribute(Qt::WA_DeleteOnClose));
    source->close();

    // Adds an iframe and an embed for the slots to remove. For the third tag, the page's own
    // object element serves.
    run("document.body.appendChild(document.createElement('iframe'));"
        "var e = document.createElement('embed'); e.type = 'text/plain'; document.body.appendChild(e);");
    for (const auto& [slot, tag] : {std::pair{"removeInlineFrames", "iframe"}, {"removeObjectElements", "object"},
                                    {"removeEmbeddedElements", "embed"}}) {
        // The count must be above 0 first, or the check for 0 after the slot would prove nothing.
        EXPECT_GT(run(QString("document.getElementsByTagName('%1').length").arg(tag)).toInt(), 0) << tag;
        QMetaObject::invokeMethod(window.get(), slot);
        EXPECT_EQ(run(QString("document.getElementsByTagName('%1').length").arg(tag)).toInt(), 0) << tag;
    }

    run("document.title = 'Another title'");
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->windowTitle() == "Another title"; }, 5000));
}

// Compares the full list, so adding, renaming or reordering a signal or slot fails here. It starts
// at methodOffset() to leave out the inherited methods. The moc lists signals before slots,
// whatever their order in the class.
TEST(BrowserWindowMethodsTest, MetaObjectMethodsInOrder) {
    const QMetaObject& meta = zarv::nativeui::BrowserWindow::staticMetaObject;
    QStringList methods;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        methods << meta.method(i).methodSignature();
    EXPECT_EQ(methods, (QStringList{"reload()", "slot_refreshServerAddress()", "adjustTitle()", "finishLoading(bool)",
                                    "viewSource()", "slotSourceDownloaded()", "removeInlineFrames()",
                                    "removeObjectElements()", "removeEmbeddedElements()",
                                    "loadObjectToJavaScriptWindow()"}));
}

} // namespace
