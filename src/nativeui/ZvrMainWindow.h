#pragma once

#include <QMainWindow>

namespace zarv::nativeui {

// The program's main window. It comes back where and as it was closed: its
// geometry and state are kept in the framework's settings (organisation
// "Harlix", application "Harlix ZARV Veskora Backup").
class ZvrMainWindow : public QMainWindow {
public:
    explicit ZvrMainWindow(QWidget* parent = nullptr);

protected:
    void closeEvent(QCloseEvent* event) override;
};

} // namespace zarv::nativeui
