/*
 * Saves the main window's geometry and state on closing and reads them back in the next
 * constructor, through QSettings opened under the same two names.
 */
#include "nativeui/ZvrMainWindow.h"

#include "nativeui/WindowGeometry.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>

namespace zarv::nativeui {

namespace {

// restoreState refuses a state saved under another number, so saving and restoring must share this
// one.
constexpr int kStateVersion = 1;

const QString kSettingsOrganisation = QStringLiteral("Harlix");
const QString kSettingsApplication = QStringLiteral("Harlix ZARV Veskora Backup");

QSize desktopSize() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->virtualGeometry().size() : QSize();
}

} // namespace

ZvrMainWindow::ZvrMainWindow(QWidget* parent) : QMainWindow(parent, Qt::WindowFlags()) {
    {
        QSettings settings(kSettingsOrganisation, kSettingsApplication);
        // On a first run both values are empty, and the restore calls leave the window as it was.
        restoreGeometry(settings.value(QStringLiteral("geometry")).toByteArray());
        restoreState(settings.value(QStringLiteral("state")).toByteArray(), kStateVersion);
    }
    // Must follow the restore, because only then is pos() the saved position.
    move(placeMainWindow(pos(), desktopSize()));
}

void ZvrMainWindow::closeEvent(QCloseEvent* event) {
    QSettings settings(kSettingsOrganisation, kSettingsApplication);
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    settings.setValue(QStringLiteral("state"), saveState(kStateVersion));
    QMainWindow::closeEvent(event);
}

} // namespace zarv::nativeui
