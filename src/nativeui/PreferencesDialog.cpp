/*
 * Shows the shell integration setting as a check box and offers static methods to read and write
 * the stored value. The dialog reads it once on construction; saving is left to the caller, who
 * takes the choice from shellIntegrationChecked.
 */
#include "nativeui/PreferencesDialog.h"

#include "nativeui/DialogWindowFlags.h"
#include "ui_PreferencesDialog.h"
#include "utils/RegistrySettings.h"

#include <cstdint>

namespace zarv::nativeui {

namespace {
const std::string kShellIntegrationEnabled = "shellIntegrationEnabled";
}

PreferencesDialog::PreferencesDialog(QWidget* parent)
    : QDialog(parent, kDialogWindowFlags), ui_(std::make_unique<Ui::PreferencesDialog>()) {
    // Creates the check box, so it must precede the next line.
    ui_->setupUi(this);
    ui_->enableShellCheckBox->setChecked(readShellIntegrationEnabled());
}

// Defined here because unique_ptr needs the complete Ui class to delete it.
PreferencesDialog::~PreferencesDialog() = default;

bool PreferencesDialog::readShellIntegrationEnabled() {
    std::uint16_t value = 0;
    // Only a stored 1 means enabled; a missing value, 0 or 2 gives false.
    return getUserRegistryWord(kShellIntegrationEnabled, value) && value == 1;
}

void PreferencesDialog::writeShellIntegrationEnabled(bool enabled) {
    setUserRegistryWord(kShellIntegrationEnabled, enabled ? 1 : 0);
}

bool PreferencesDialog::shellIntegrationChecked() const { return ui_->enableShellCheckBox->isChecked(); }

} // namespace zarv::nativeui
