/*
 * Fills the generated form with the licence text from the resources and the version constant.
 */
#include "nativeui/AboutDialog.h"

#include "nativeui/DialogWindowFlags.h"
#include "nativeui/Resources.h"
#include "ui_AboutDialog.h"
#include "utils/BuildConstants.h"

#include <QFile>

namespace zarv::nativeui {

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent, kDialogWindowFlags), ui_(new Ui::AboutDialog) {
    // Must precede opening the ":/" path, which is found only among registered resources. Without
    // the licence the dialog still opens.
    ensureResources();
    ui_->setupUi(this);
    QFile license(":/license.txt");
    if (license.open(QIODevice::ReadOnly | QIODevice::Text))
        ui_->textBrowser->setPlainText(QString::fromUtf8(license.readAll()));
    ui_->versionText->setText(QString::fromLatin1(kProductVersion));
}

AboutDialog::~AboutDialog() { delete ui_; }

} // namespace zarv::nativeui
