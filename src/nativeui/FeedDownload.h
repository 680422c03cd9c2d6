#pragma once

#include "platform/SocketInterrupter.h"

#include <QByteArray>
#include <QString>

#include <chrono>

namespace zarv::nativeui {

// One GET of the update feed over https, verifying the server's certificate
// chain (the system's CAs plus caFile, when given) and host name; the whole
// exchange ends within the bound, and the interrupter cuts it short from
// another thread. Blocks: run it off the GUI thread.
struct FeedDownload {
    bool ok = false;
    QByteArray body;
    QString error;
};

inline constexpr std::chrono::seconds kFeedDownloadBound{20};

FeedDownload downloadFeed(const QString& url, const QString& caFile, platform::SocketInterrupter& interrupter,
                          std::chrono::milliseconds bound = kFeedDownloadBound);

} // namespace zarv::nativeui
