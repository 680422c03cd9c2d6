// The main window's placement and its geometry and state kept between runs.
#include "QtTestEnvironment.h"
#include "nativeui/WindowGeometry.h"
#include "nativeui/ZvrMainWindow.h"

#include <QDockWidget>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using zarv::nativeui::placeMainWindow;

// The expected points fit a 990 x 680 window. A restored (0, 0) counts as no saved position and is
// centred: on 1920 x 1080, (1920 - 990) / 2 = 465 and (1080 - 680) / 2 = 200. A negative x becomes
// 0 and a negative y becomes 20, so on 800 x 600 the centred y of -40 ends as 20.
TEST(WindowPlacementTest, CentresFirstStartsAndKeepsTitleBarsReachable) {
    const struct {
        QPoint restored;
        QSize desktop;
        QPoint placed;
    } cases[] = {
        {{0, 0}, {1920, 1080}, {465, 200}},
        {{0, 0}, {800, 600}, {0, 20}},
        {{-5, 10}, {1920, 1080}, {0, 10}},
        {{100, -3}, {1920, 1080}, {100, 20}},
        {{0, 0}, {1280, 1024}, {145, 172}},
        {{0, 0}, {991, 681}, {0, 0}}, // (1 / 2) truncates to 0
        {{300, 250}, {800, 600}, {300, 250}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(placeMainWindow(c.restored, c.desktop), c.placed)
            << c.restored.x() << "," << c.restored.y() << " on " << c.desktop.width() << "x" << c.desktop.height();
}

TEST(ZvrMainWindowTest, ClosingAndOpeningAgainRestoresGeometryAndState) {
    zarv::test::QtTestEnvironment env;
    QByteArray geometry;
    QByteArray state;
    {
        zarv::nativeui::ZvrMainWindow window;
        // Nothing saved: centred on the Xvfb desktop (1280 x 1024).
        EXPECT_EQ(window.pos(), QPoint(145, 172));
        auto* dock = new QDockWidget("dock", &window);
        // saveState identifies docks by object name, so the second window's dock must carry the
        // same one to be matched.
        dock->setObjectName("dock");
        window.addDockWidget(Qt::RightDockWidgetArea, dock);
        // Differs from the centred default, so a window that merely started afresh cannot pass the
        // comparison below.
        window.setGeometry(200, 150, 1010, 700);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Taken while the window is still shown, to compare with what the settings hold once it is
        // closed and destroyed.
        geometry = window.saveGeometry();
        state = window.saveState(1);
        window.close();
    }
    QSettings settings("Harlix", "Harlix ZARV Veskora Backup");
    EXPECT_EQ(settings.value("geometry").toByteArray(), geometry);
    EXPECT_EQ(settings.value("state").toByteArray(), state);
    EXPECT_TRUE(settings.fileName().startsWith(QString::fromStdString(env.configHome()) + "/Harlix/"))
        << settings.fileName().toStdString();

    zarv::nativeui::ZvrMainWindow again;
    auto* dock = new QDockWidget("dock", &again);
    dock->setObjectName("dock");
    // Starts on the opposite side, so ending up on the right proves the state was applied.
    again.addDockWidget(Qt::LeftDockWidgetArea, dock);
    // The state restored at construction came before this dock existed; the
    // saved state names the dock's place, which a restore applies.
    EXPECT_TRUE(again.restoreState(settings.value("state").toByteArray(), 1));
    EXPECT_EQ(again.dockWidgetArea(dock), Qt::RightDockWidgetArea);
    // Nothing here sets this window's geometry, so a match means construction restored it.
    EXPECT_EQ(again.saveGeometry(), geometry);
    EXPECT_FALSE(again.restoreState(state, 2)) << "the state is saved as version 1";
}

} // namespace
