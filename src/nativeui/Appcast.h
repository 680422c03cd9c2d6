#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace zarv::nativeui {

// One release of the update feed.
struct AppcastItem {
    QString version;
    QString title;
    QString notes; // the item's description
    QString link;  // the download page
};

// Reads an RSS 2.0 feed: rss/channel/item elements with "title",
// "description", "link" and the version in a "version" element or attribute
// of the item's "enclosure" (either in any namespace). The newest item is the
// one with the highest version. False with the reason for a feed that is not
// such a document or has no item with a version.
bool readNewestAppcastItem(const QByteArray& feed, AppcastItem& newest, QString& error);

// Compares dotted versions part by part as numbers (missing parts count as
// 0): negative, zero or positive; nothing when either is not such a version.
std::optional<int> compareVersions(const QString& left, const QString& right);

} // namespace zarv::nativeui
