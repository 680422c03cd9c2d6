#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace zarv::nativeui {

// The program's window rectangle, (0, 0) to (989, 679): the browser window's
// minimum size and the size the main window is centred with.
inline const QRect kWindowRectangle(0, 0, 990, 680);

// Where the main window goes, from its position after the restore and the
// desktop's size: (0, 0) means nothing was saved and centres the window; a
// negative x becomes 0 and a negative y 20, so the title bar stays reachable.
QPoint placeMainWindow(QPoint restored, QSize desktop);

} // namespace zarv::nativeui
