#include "nativeui/WebPage.h"

#include "nativeui/PhononMovieView.h"

namespace zarv::nativeui {

namespace {

// The first value of the parameter `name` as a decimal number; 0 when it is
// not one; -1 when the parameter is absent.
int sizeParameter(const QString& name, const QStringList& names, const QStringList& values) {
    const int index = names.indexOf(name);
    if (index < 0 || index >= values.size())
        return -1;
    return values[index].toInt(nullptr, 10);
}

} // namespace

QObject* WebPage::createPlugin(const QString& classid, const QUrl&, const QStringList& paramNames,
                               const QStringList& paramValues) {
    if (classid != QLatin1String("PhononMovieView"))
        return nullptr;
    auto* view = new PhononMovieView();
    if (const int width = sizeParameter(QStringLiteral("width"), paramNames, paramValues); width >= 0)
        view->setMinimumWidth(width);
    if (const int height = sizeParameter(QStringLiteral("height"), paramNames, paramValues); height >= 0)
        view->setMinimumHeight(height);
    view->loadVideo();
    return view;
}

} // namespace zarv::nativeui
