#pragma once

#include <QString>

class QWidget;

namespace zarv::test {

// Saves a picture of the widget as shown into "screenshots/<name>.png" next to
// the test executable; false when it could not be written.
bool saveScreenshot(QWidget& widget, const QString& name);

} // namespace zarv::test
