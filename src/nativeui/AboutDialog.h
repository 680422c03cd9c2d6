#pragma once

#include <QDialog>

namespace Ui {
class AboutDialog;
}

namespace zarv::nativeui {

// The About dialog: product name, picture, version and the licence text.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);
    ~AboutDialog() override;

private:
    Ui::AboutDialog* ui_;
};

} // namespace zarv::nativeui
