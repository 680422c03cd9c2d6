/*
 * Computes the main window's position by arithmetic alone, centring first and clamping afterwards.
 */
#include "nativeui/WindowGeometry.h"

namespace zarv::nativeui {

QPoint placeMainWindow(QPoint restored, QSize desktop) {
    int x = restored.x();
    int y = restored.y();
    if (x == 0 && y == 0) {
        x = (desktop.width() - kWindowRectangle.width()) / 2;
        y = (desktop.height() - kWindowRectangle.height()) / 2;
    }
    // An 800 x 600 desktop centres at (-95, -40), which becomes (0, 20).
    if (x < 0)
        x = 0;
    if (y < 0)
        y = 20;
    return {x, y};
}

} // namespace zarv::nativeui
