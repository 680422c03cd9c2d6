/*
 * Checks the preferences and about dialogs in a test environment with its own registry. The
 * preferences tests store a value, build the dialog and compare its checkbox with it, then show
 * that closing the dialog leaves the user hive as it was. The form tests pin sizes, texts and the
 * geometry of the named child widgets, and save a picture of each dialog.
 */
#include "nativeui/AboutDialog.h"
#include "nativeui/PreferencesDialog.h"

#include "LoginTestSupport.h"
#include "ModalDialogs.h"
#include "QtTestEnvironment.h"
#include "RegistryTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>

#include <gtest/gtest.h>

namespace {

using zarv::nativeui::AboutDialog;
using zarv::nativeui::PreferencesDialog;
using zarv::platform::Hive;
using zarv::platform::RegistryKey;
using zarv::platform::RegistryStatus;
using zarv::platform::RegistryValue;

// env is set up anew for each test, so a value stored by one test isn't there in the next.
class DialogsTest : public ::testing::Test {
protected:
    zarv::test::QtTestEnvironment env;

    // Stores the value that the preferences dialog reads when it is built, so it must be called
    // before the dialog is made.
    void setShellIntegration(std::uint32_t value) {
        RegistryKey key;
        ASSERT_EQ(RegistryKey::create(Hive::User, zarv::kProductRegistryKey, key), RegistryStatus::Ok);
        ASSERT_EQ(key.setValue("shellIntegrationEnabled", RegistryValue::dword(value)), RegistryStatus::Ok);
    }

    // Saves a picture of the dialog as shown, below the build folder.
    void saveScreenshot(QDialog& dialog, const QString& name) {
        // The dialog is shown and pending events are handled first, so that the picture is taken
        // of a laid-out dialog.
        dialog.show();
        QApplication::processEvents();
        const QString folder = QCoreApplication::applicationDirPath() + "/screenshots";
        QDir().mkpath(folder);
        EXPECT_TRUE(dialog.grab().save(folder + "/" + name + ".png"));
        dialog.hide();
    }

    // Finds a child by type and object name and compares its place within its parent. A missing
    // child is reported and returned as null, so callers must check the result before using it.
    template <typename T>
    static T* child(QWidget& parent, const char* name, const QRect& geometry) {
        T* widget = parent.findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        if (widget)
            EXPECT_EQ(widget->geometry(), geometry) << name;
        return widget;
    }
};

TEST_F(DialogsTest, PreferencesShowsOnlyAStoredOne) {
    // -1 stands for nothing stored and must come first, since no round removes a value. Only 1
    // ticks the box; 2 counts as off, not as true.
    for (const auto& [stored, checked] : {std::pair{-1, false}, {2, false}, {0, false}, {1, true}}) {
        SCOPED_TRACE(stored);
        if (stored >= 0)
            setShellIntegration(static_cast<std::uint32_t>(stored));
        EXPECT_EQ(PreferencesDialog::readShellIntegrationEnabled(), checked);
        PreferencesDialog dialog;
        EXPECT_EQ(dialog.shellIntegrationChecked(), checked);
    }
}

// The box is clicked and the dialog closed with Ok and with Cancel. Neither may change the
// registry; storing is left to the separate writeShellIntegrationEnabled().
TEST_F(DialogsTest, PreferencesDialogNeverWrites) {
    setShellIntegration(1);
    // The text of the whole hive is kept, so a write to some other key would be noticed too.
    const std::string before = zarv::test::userHiveText();
    for (QDialogButtonBox::StandardButton button : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel}) {
        PreferencesDialog dialog;
        // This has to be set up before exec(), which returns only when the dialog has been closed.
        zarv::test::onNextModalWidget([button](QWidget* modal) {
            modal->findChild<QCheckBox*>("enableShellCheckBox")->click();
            modal->findChild<QDialogButtonBox*>("buttonBox")->button(button)->click();
        });
        EXPECT_EQ(dialog.exec(), button == QDialogButtonBox::Ok ? QDialog::Accepted : QDialog::Rejected);
        // Each new dialog starts ticked from the stored 1, so the one click leaves it unticked, in
        // the second round as well.
        EXPECT_FALSE(dialog.shellIntegrationChecked());
    }
    EXPECT_EQ(zarv::test::userHiveText(), before);

    // false comes first, so both writes change what is stored: from 1 to 0 and back to 1.
    for (bool enabled : {false, true}) {
        PreferencesDialog::writeShellIntegrationEnabled(enabled);
        EXPECT_EQ(zarv::test::readRegistryValue(Hive::User, zarv::kProductRegistryKey, "shellIntegrationEnabled"),
                  RegistryValue::dword(enabled ? 1 : 0));
    }
}

TEST_F(DialogsTest, PreferencesForm) {
    PreferencesDialog dialog;
    EXPECT_EQ(dialog.objectName(), "PreferencesDialog");
    EXPECT_EQ(dialog.size(), QSize(538, 216));
    EXPECT_EQ(dialog.windowTitle(), "Preferences");
    // Qt gives dialogs a context help button by default on some versions, so its absence is
    // checked.
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowContextHelpButtonHint);
    auto* box = child<QCheckBox>(dialog, "enableShellCheckBox", QRect(25, 20, 371, 20));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Enable Operating System Integration");
    EXPECT_EQ(box->styleSheet(), "font: bold 8pt \"MS Shell Dlg 2\";");
    auto* buttons = child<QDialogButtonBox>(dialog, "buttonBox", QRect(357, 180, 156, 23));
    ASSERT_TRUE(buttons);
    EXPECT_EQ(buttons->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    auto* text = child<QTextBrowser>(dialog, "textBrowser", QRect(23, 45, 491, 120));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(text->toPlainText(),
              "Operating System Integration enables several features:\n"
              "- add files or folders to Backup Plans by dragging to System Tray\n"
              "- add files or folders to Backup Plans using right-click menu option Harlix Tessary in File Explorer\n"
              "- restore files using the right-click menu Harlix Tessary in File Explorer");
    saveScreenshot(dialog, "PreferencesDialog");
}

TEST_F(DialogsTest, AboutForm) {
    AboutDialog dialog;
    EXPECT_EQ(dialog.objectName(), "AboutDialog");
    EXPECT_EQ(dialog.size(), QSize(585, 318));
    EXPECT_EQ(dialog.windowTitle(), "About Harlix Tessary");
    auto* name = child<QLabel>(dialog, "vrLabel", QRect(210, 40, 241, 20));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), "Harlix Tessary");
    EXPECT_EQ(name->alignment(), Qt::AlignCenter);
    auto* icon = child<QLabel>(dialog, "vrIcon", QRect(20, 10, 121, 121));
    ASSERT_TRUE(icon);
    // pixmap() returns a pointer, null when the label has no picture, so it is checked before it
    // is followed.
    ASSERT_TRUE(icon->pixmap());
    EXPECT_FALSE(icon->pixmap()->isNull());
    EXPECT_TRUE(icon->hasScaledContents());
    auto* label = child<QLabel>(dialog, "versionLabel", QRect(195, 70, 111, 20));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text(), "Version");
    auto* version = child<QLabel>(dialog, "versionText", QRect(311, 70, 110, 20));
    ASSERT_TRUE(version);
    // The version is compared as a literal, so this line has to change along with the one shown in
    // the dialog.
    EXPECT_EQ(version->text(), "0.11.12619");
    auto* license = child<QTextBrowser>(dialog, "textBrowser", QRect(10, 140, 571, 171));
    ASSERT_TRUE(license);
    // Only the beginning of the licence text is compared, so later parts can change without
    // failing here.
    EXPECT_TRUE(license->toPlainText().startsWith("Harlix Tessary\nCopyright"));
    saveScreenshot(dialog, "AboutDialog");
}

} // namespace
