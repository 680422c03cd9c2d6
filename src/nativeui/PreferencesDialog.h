#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class PreferencesDialog;
}

namespace zarv::nativeui {

// The Preferences dialog with its one setting, the operating-system
// integration. It shows the stored setting and never writes it: the
// application writes it after the dialog was accepted.
class PreferencesDialog : public QDialog {
    Q_OBJECT
public:
    explicit PreferencesDialog(QWidget* parent = nullptr);
    ~PreferencesDialog() override;

    // The per-user "shellIntegrationEnabled" reads exactly 1.
    static bool readShellIntegrationEnabled();
    // Writes "shellIntegrationEnabled" as 1 or 0.
    static void writeShellIntegrationEnabled(bool enabled);
    bool shellIntegrationChecked() const;

private:
    std::unique_ptr<Ui::PreferencesDialog> ui_;
};

} // namespace zarv::nativeui
