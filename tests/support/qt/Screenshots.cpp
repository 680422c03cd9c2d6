/*
 * Lets pending events run first, so that queued layout and paint work is done before the widget is
 * grabbed into a PNG.
 */
#include "Screenshots.h"

#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QWidget>

namespace zarv::test {

bool saveScreenshot(QWidget& widget, const QString& name) {
    QCoreApplication::processEvents();
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(folder);
    return widget.grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

} // namespace zarv::test
