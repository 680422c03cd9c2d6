#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

namespace zarv::test {

// Catches what QDesktopServices::openUrl would open in the default browser,
// for one scheme, while the object lives.
class UrlCapture : public QObject {
    Q_OBJECT
public:
    explicit UrlCapture(const QString& scheme);
    ~UrlCapture() override;

    const QList<QUrl>& urls() const { return urls_; }

public slots:
    void open(const QUrl& url) { urls_ << url; }

private:
    QString scheme_;
    QList<QUrl> urls_;
};

} // namespace zarv::test
