#pragma once

#include <QWebPage>

namespace zarv::nativeui {

// The web view's page: turns <object classid="PhononMovieView"> elements into
// movie views playing the introductory video.
class WebPage : public QWebPage {
public:
    using QWebPage::QWebPage;

    // A PhononMovieView for the class id "PhononMovieView" (exactly), sized at
    // least by the first "width" and "height" parameters; nothing otherwise.
    QObject* createPlugin(const QString& classid, const QUrl& url, const QStringList& paramNames,
                          const QStringList& paramValues) override;
};

} // namespace zarv::nativeui
