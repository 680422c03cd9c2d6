#pragma once

#include <QByteArray>
#include <QString>

namespace zarv::nativeui {

// One GET of the update feed over https, verifying the server's certificate
// chain (the system's CAs plus caFile, when given) and host name; time-limited.
// Blocks: run it off the GUI thread.
struct FeedDownload {
    bool ok = false;
    QByteArray body;
    QString error;
};

FeedDownload downloadFeed(const QString& url, const QString& caFile);

} // namespace zarv::nativeui
